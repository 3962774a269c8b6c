#include "localhttp/request_memory.hpp"

#include <atomic>

namespace tovarek::localhttp {
namespace {

std::atomic<std::size_t> heldInAll{0};
std::atomic<std::size_t> bound{kRequestMemoryLimit};

}  // namespace

bool RequestMemory::hold(std::size_t bytes) {
  if (bytes <= held_) {
    heldInAll -= held_ - bytes;
    held_ = bytes;
    return true;
  }
  const std::size_t more = bytes - held_;
  std::size_t now = heldInAll.load();
  do {
    if (now + more > bound.load()) return false;
  } while (!heldInAll.compare_exchange_weak(now, now + more));
  held_ = bytes;
  return true;
}

std::size_t RequestMemory::total() { return heldInAll.load(); }
std::size_t RequestMemory::limit() { return bound.load(); }
void RequestMemory::setLimit(std::size_t bytes) { bound = bytes; }

}  // namespace tovarek::localhttp
