#include "platform/reserved_buffer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/reserved_buffer_detail.hpp"

namespace tovarek::platform {
namespace {

namespace sys = reserved_buffer_detail;

// Up to this size a buffer lives on the heap, committed whole: a slack this small is no risk,
// and the system calls of a reservation cost far more than such a buffer's bytes.
constexpr std::size_t kHeapLimit = 64 * 1024;
// The least room a growing buffer asks for.
constexpr std::size_t kMinReservation = 4096;

std::atomic<std::size_t> committedInAll{0};

// `n` rounded up to whole pages; 0 when that does not fit a size_t.
std::size_t pageRound(std::size_t n) {
  const std::size_t page = sys::pageSize();
  if (n > std::numeric_limits<std::size_t>::max() - (page - 1)) return 0;
  return (n + page - 1) / page * page;
}

}  // namespace

ReservedBuffer::~ReservedBuffer() { release(); }

ReservedBuffer::ReservedBuffer(ReservedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      committed_(std::exchange(other.committed_, 0)),
      reserved_(std::exchange(other.reserved_, 0)),
      onHeap_(std::exchange(other.onHeap_, false)) {}

ReservedBuffer& ReservedBuffer::operator=(ReservedBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    committed_ = std::exchange(other.committed_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
    onHeap_ = std::exchange(other.onHeap_, false);
  }
  return *this;
}

void ReservedBuffer::freeBlock() {
  if (onHeap_) {
    std::free(data_);
  } else {
    sys::releasePages(data_, reserved_);
  }
}

void ReservedBuffer::release() {
  if (data_ == nullptr) return;
  freeBlock();
  committedInAll -= committed_;
  data_ = nullptr;
  size_ = committed_ = reserved_ = 0;
  onHeap_ = false;
}

std::size_t ReservedBuffer::committedInProcess() { return committedInAll.load(); }

bool ReservedBuffer::reserve(std::size_t capacity) {
  if (capacity <= reserved_) return true;

  if (capacity <= kHeapLimit && (data_ == nullptr || onHeap_)) {
    void* p = std::realloc(data_, capacity);
    if (p == nullptr) return false;
    committedInAll += capacity - committed_;
    data_ = static_cast<char*>(p);
    committed_ = reserved_ = capacity;
    onHeap_ = true;
    return true;
  }

  const std::size_t rounded = pageRound(capacity);
  if (rounded == 0) return false;
  if (committed_ == 0) {
    char* fresh = sys::reservePages(rounded);
    if (fresh == nullptr) return false;
    if (data_ != nullptr) sys::releasePages(data_, reserved_);
    data_ = fresh;
    reserved_ = rounded;
    return true;
  }
  // Where the system can move pages, the bytes held change address without being copied.
  if (!onHeap_) {
    if (char* moved = sys::regrowPages(data_, reserved_, committed_, rounded)) {
      data_ = moved;
      reserved_ = rounded;
      return true;
    }
  }
  // Elsewhere they are copied once into the larger room, which commits only what they need.
  char* fresh = sys::reservePages(rounded);
  if (fresh == nullptr) return false;
  const std::size_t needed = pageRound(size_);
  if (needed > 0 && !sys::commitPages(fresh, needed)) {
    sys::releasePages(fresh, rounded);
    return false;
  }
  if (size_ > 0) std::memcpy(fresh, data_, size_);
  freeBlock();
  committedInAll += needed;
  committedInAll -= committed_;
  data_ = fresh;
  committed_ = needed;
  reserved_ = rounded;
  onHeap_ = false;
  return true;
}

bool ReservedBuffer::prepare(std::size_t n) {
  if (committed_ - size_ >= n) return true;
  if (n > std::numeric_limits<std::size_t>::max() - size_) return false;
  const std::size_t end = size_ + n;
  if (end > reserved_) {
    // Address space is cheap next to a move: ask for plenty.
    const std::size_t doubled =
        reserved_ > std::numeric_limits<std::size_t>::max() / 2 ? end : 2 * reserved_;
    const std::size_t want = std::max({end, doubled, kMinReservation});
    if (!reserve(want) && !reserve(end)) return false;
  }
  // One step ahead of what was asked, so that a stream of small reads makes few system calls.
  const std::size_t ahead = std::max(n, kCommitStep);
  return commitUpTo(ahead >= reserved_ - size_ ? reserved_ : pageRound(size_ + ahead));
}

bool ReservedBuffer::commitUpTo(std::size_t end) {
  if (end <= committed_) return true;  // always so on the heap
  if (!sys::commitPages(data_ + committed_, end - committed_)) return false;
  committedInAll += end - committed_;
  committed_ = end;
  return true;
}

}  // namespace tovarek::platform
