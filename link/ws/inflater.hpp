#pragma once
// permessage-deflate without context takeover: each message is one raw deflate stream, ended by
// the four bytes 00 00 FF FF that the sender stripped. Output goes straight into the message.

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "link/ws/byte_buffer.hpp"

namespace tovarek::ws {

// The most bytes one compressed message may inflate to: room for the Base64 text of a job of
// some 380 MiB and its JSON. A few kilobytes of deflate can claim gigabytes; past this bound the
// read fails instead of taking the machine's memory.
inline constexpr std::size_t kInflateLimit = std::size_t(512) << 20;

class Inflater {
 public:
  explicit Inflater(std::size_t limit = kInflateLimit);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates the next compressed bytes of the current message onto the end of `out`, which
  // never grows past the limit: the read fails first.
  Status inflate(std::string_view input, ByteBuffer& out);
  // Ends the current message and makes ready for the next one.
  Status finishMessage(ByteBuffer& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::size_t limit_;
};

}  // namespace tovarek::ws
