#pragma once
// The receiving half of the WebSocket framing, without any I/O: the caller moves bytes from the
// network into space(), reports them with commit(), and asks next() what they amount to.
//
//   for (;;) switch (reader.next()) {
//     case NeedBytes: n = read(reader.space()); reader.commit(n); break;
//     case Message:   return reader.takeMessage();
//     case Ping: ...  (answer reader.payload())
//   }
//
// A data message is gathered into one buffer sized from its frame header, and large payloads are
// read straight into it: space() then points into the message itself, so its bytes are never
// copied. Control frames between fragments are surfaced for the caller to answer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "link/ws/byte_buffer.hpp"
#include "link/ws/frame.hpp"
#include "link/ws/inflater.hpp"

namespace tovarek::ws {

struct Message {
  ByteBuffer bytes;
  bool text = false;  // text or binary frame; the agent treats both alike
};

class FrameReader {
 public:
  enum class Event {
    NeedBytes,  // read into space(), then commit()
    Message,    // a whole data message: takeMessage()
    Ping,       // payload() to be echoed in a pong
    Pong,       // payload(); nothing to do
    Close,      // closeCode() (1005 when the frame had none) and payload() as the reason
    Violation,  // payload() holds the findings; the caller closes with 1002 and gives up
    Failed,     // payload() holds the whole failure text; no close frame is due
  };

  struct Options {
    bool compression = false;  // permessage-deflate was agreed in the opening handshake
    // The most address space set aside up front from a frame header's length alone; memory is
    // committed only as bytes arrive. A longer frame's buffer grows as its bytes come.
    std::size_t reserveLimit = std::size_t(1) << 30;
    // The most bytes that a compressed message may inflate to.
    std::size_t inflateLimit = kInflateLimit;
  };

  FrameReader();
  explicit FrameReader(Options options);

  Event next();

  // Where the next bytes from the network go; valid until commit(). Never empty after next()
  // returned NeedBytes.
  std::span<char> space();
  // `n` bytes (at most space().size()) were written at the start of space().
  void commit(std::size_t n);

  // After Event::Message: the message; the reader goes on with the next frame.
  Message takeMessage();
  // After Ping, Pong, Close, Violation and Failed; valid until the next call of next().
  std::string_view payload() const { return text_; }
  std::uint16_t closeCode() const { return closeCode_; }

 private:
  enum class State { Header, Data, CompressedData, Control, Done };

  Event parseHeader();
  Event finishControl();
  Event finishData();
  Event fail(Event kind, std::string text);
  bool ensureSpare(std::size_t atLeast);
  void compactStaging();

  Options options_;
  State state_ = State::Header;

  // Small reads land here first: headers, control payloads, compressed payloads and the starts
  // of data payloads. Bytes [head_, tail_) are received and not yet taken.
  std::unique_ptr<char[]> staging_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  bool direct_ = false;  // space() is the message's own spare room

  // The current frame.
  Opcode opcode_ = Opcode::Continuation;
  bool fin_ = false;
  std::uint64_t remaining_ = 0;  // payload bytes still to come

  // The current message.
  bool messageOpen_ = false;  // a data frame without FIN came and its final frame has not
  bool compressed_ = false;
  Message message_;
  std::unique_ptr<Inflater> inflater_;

  std::array<char, kMaxControlPayload> control_{};
  std::size_t controlSize_ = 0;

  std::string text_;
  std::uint16_t closeCode_ = kCloseNoStatus;
  Event terminal_ = Event::Failed;
};

}  // namespace tovarek::ws
