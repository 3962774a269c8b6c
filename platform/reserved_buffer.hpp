#pragma once
// A growable block of bytes at a fixed address whose memory is committed only as it fills.
//
// A peer may announce any size before it sends a byte. Room for the announced size is set aside
// as address space alone; the system commits memory (charged to the machine's commit limit on
// Windows) only for the bytes that have come, plus one step ahead. A whole job still lands in one
// block that never moves while it fills, so it is neither copied nor held twice.
//
//   buffer.reserve(announced);            // address space only
//   while (...) {
//     if (!buffer.prepare(want)) fail;    // commits as needed
//     n = read(buffer.spare());
//     buffer.commit(n);
//   }
//
// The bytes are not zeroed first: they are written straight from the network. Small buffers
// (64 KiB at most) live on the heap instead, committed whole.

#include <cstddef>
#include <span>
#include <string_view>

namespace tovarek::platform {

class ReservedBuffer {
 public:
  // How far committed memory may run ahead of the bytes held, beyond what prepare() asked for.
  static constexpr std::size_t kCommitStep = std::size_t(1) << 20;

  ReservedBuffer() = default;
  ~ReservedBuffer();
  ReservedBuffer(ReservedBuffer&& other) noexcept;
  ReservedBuffer& operator=(ReservedBuffer&& other) noexcept;
  ReservedBuffer(const ReservedBuffer&) = delete;
  ReservedBuffer& operator=(const ReservedBuffer&) = delete;

  // Address space for `capacity` bytes in all; commits nothing. The bytes held stay, though
  // they may move when the room has to grow. False when the system has no such room; the
  // buffer is then unchanged.
  bool reserve(std::size_t capacity);

  // Committed room for at least `n` more bytes behind the bytes held, reserving more address
  // space (double the reservation at least) when it runs out. False when the system cannot
  // give it; the bytes held stay as they were.
  bool prepare(std::size_t n);

  std::size_t size() const { return size_; }
  // The reserved room in all, bytes held included.
  std::size_t capacity() const { return reserved_; }
  // The memory the system has committed for this buffer.
  std::size_t committedMemory() const { return committed_; }

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::span<char> bytes() { return {data_, size_}; }
  std::string_view view() const { return {data_, size_}; }

  // The committed room behind the bytes; empty until prepare() has made some. Writing into
  // reserved room that is not committed faults.
  std::span<char> spare() { return {data_ + size_, committed_ - size_}; }
  // `n` bytes (at most spare().size()) were written at the start of spare().
  void commit(std::size_t n) { size_ += n; }

  // The memory that every buffer of this process has committed at this moment.
  static std::size_t committedInProcess();

 private:
  void release();
  void freeBlock();
  bool commitUpTo(std::size_t end);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t committed_ = 0;
  std::size_t reserved_ = 0;
  bool onHeap_ = false;
};

}  // namespace tovarek::platform
