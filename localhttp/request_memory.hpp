#pragma once
// The memory that unfinished local requests hold, heads and bodies together, across every
// connection. Local clients are many and untrusted; the back-end's jobs must find memory to print
// whatever they do, so what they can make the agent hold is bounded. A request that would pass
// the bound is answered 503 and its connection closed; its memory goes back at once.

#include <cstddef>
#include <string_view>

namespace tovarek::localhttp {

// 256 MiB: room for one local job of some 190 MiB of print data (its Base64 body), or for 128
// request heads at their 1 MiB limit (each held twice while it is read: the bytes and the parsed
// texts), and still well under what a back-end job may take (512 MiB inflated).
inline constexpr std::size_t kRequestMemoryLimit = std::size_t(256) << 20;

// The reply to a request that would pass the bound.
inline constexpr std::string_view kRequestMemoryRefusal =
    "service unavailable: local requests hold too much memory";

// One holder's share of the bound: a connection's read buffer, a request's body. Not for use
// from more than one thread at a time per holder; the total is shared safely.
class RequestMemory {
 public:
  RequestMemory() = default;
  ~RequestMemory() { release(); }
  RequestMemory(const RequestMemory&) = delete;
  RequestMemory& operator=(const RequestMemory&) = delete;

  // Makes this holder's share `bytes`. False, with the share unchanged, when the total would
  // then pass the bound; giving memory back always succeeds.
  bool hold(std::size_t bytes);
  void release() { hold(0); }
  std::size_t held() const { return held_; }

  // What every holder holds together.
  static std::size_t total();
  // The bound in force: kRequestMemoryLimit unless a test set another.
  static std::size_t limit();
  static void setLimit(std::size_t bytes);

 private:
  std::size_t held_ = 0;
};

}  // namespace tovarek::localhttp
