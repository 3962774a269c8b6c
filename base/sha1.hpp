#pragma once
// SHA-1 (FIPS 180-4). Needed only for the WebSocket opening answer check, where the protocol fixes
// the digest; the Windows build carries no OpenSSL, so the agent has its own small copy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tovarek {

using Sha1Digest = std::array<std::uint8_t, 20>;

class Sha1 {
 public:
  Sha1();
  void update(std::string_view data);
  // Ends the computation; the object must not be updated afterwards.
  Sha1Digest finish();

 private:
  void block(const std::uint8_t* p);

  std::array<std::uint32_t, 5> h_;
  std::array<std::uint8_t, 64> buf_{};
  std::size_t used_ = 0;
  std::uint64_t total_ = 0;
};

Sha1Digest sha1(std::string_view data);

}  // namespace tovarek
