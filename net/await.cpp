#include "net/await.hpp"

#include <array>
#include <atomic>

namespace tovarek::net::detail {
namespace {

struct SpareBlocks {
  alignas(std::max_align_t) unsigned char memory[kSpareBlocks][kSpareBlockSize]{};
  std::array<std::atomic<bool>, kSpareBlocks> taken{};
};

// Set up before the program runs, in memory that is touched only when a block is used: taking the
// first block must not itself need the heap.
constinit SpareBlocks spareBlocks;

}  // namespace

void* takeSpareBlock(std::size_t size) noexcept {
  if (size > kSpareBlockSize) return nullptr;
  SpareBlocks& s = spareBlocks;
  for (std::size_t i = 0; i < kSpareBlocks; ++i) {
    if (!s.taken[i].exchange(true)) {
      return s.memory[i];
    }
  }
  return nullptr;
}

bool giveSpareBlock(void* p) noexcept {
  SpareBlocks& s = spareBlocks;
  const auto* at = static_cast<const unsigned char*>(p);
  const auto* first = &s.memory[0][0];
  if (at < first || at >= first + sizeof s.memory) return false;
  s.taken[static_cast<std::size_t>(at - first) / kSpareBlockSize] = false;
  return true;
}

}  // namespace tovarek::net::detail
