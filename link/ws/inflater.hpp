#pragma once
// permessage-deflate without context takeover: each message is one raw deflate stream, ended by
// the four bytes 00 00 FF FF that the sender stripped. Output goes straight into the message.

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "link/ws/byte_buffer.hpp"

namespace tovarek::ws {

class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates the next compressed bytes of the current message onto the end of `out`.
  Status inflate(std::string_view input, ByteBuffer& out);
  // Ends the current message and makes ready for the next one.
  Status finishMessage(ByteBuffer& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovarek::ws
