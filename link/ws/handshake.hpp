#pragma once
// The WebSocket opening handshake, client side, without any I/O: the request text, and the check
// of the server's answer (fed in as it arrives; bytes behind its header block are the first
// frames).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tovarek::ws {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The product token in our User-Agent header; a proxy's CONNECT request carries the same.
inline constexpr std::string_view kUserAgent = "Tovarek-Agent/0.1";

// The Sec-WebSocket-Key: 16 bytes from the system's cryptographic source, in Base64. Fails only
// when the system refuses random bytes.
Result<std::string> makeHandshakeKey();
std::string handshakeKeyFrom(std::span<const std::uint8_t, 16> nonce);

// What the server must answer in Sec-WebSocket-Accept for `key`.
std::string acceptKey(std::string_view key);

// Header values go out with CR and LF as blanks and without blanks, tabs, CR or LF at either end.
std::string sanitizeHeaderValue(std::string_view value);

// The whole request. `target` is the escaped path (and "?query"), `host` the URL's authority
// without user information. `extra` may not repeat a header that the handshake sets itself.
Result<std::string> handshakeRequest(std::string_view target, std::string_view host,
                                     std::string_view key, const Headers& extra);

// Reads the server's answer to the request sent with `key`.
class AnswerReader {
 public:
  enum class Outcome { NeedMore, Accepted, Refused };

  explicit AnswerReader(std::string key);
  ~AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // Takes the next bytes received. After Accepted or Refused, further bytes are ignored.
  Outcome put(std::string_view bytes);

  // After Accepted: received bytes behind the header block, and whether permessage-deflate was
  // agreed.
  std::string_view leftover() const { return leftover_; }
  bool compression() const { return compression_; }
  // After Refused: the failure text (nothing of the server's status or body).
  const std::string& failure() const { return failure_; }

 private:
  Outcome check();

  struct Parser;
  std::unique_ptr<Parser> parser_;
  std::string key_;
  std::string buffer_;
  std::string leftover_;
  std::string failure_;
  bool compression_ = false;
  Outcome outcome_ = Outcome::NeedMore;
};

}  // namespace tovarek::ws
