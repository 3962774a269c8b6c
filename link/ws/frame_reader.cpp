/*
 * Turns received WebSocket bytes into events and keeps its place between calls, so a frame may
 * arrive in any number of pieces. next() runs a state machine: a header leads to a control, plain
 * or compressed payload, and a used-up payload leads back to the header. Bytes come in through
 * space() and commit(), into the staging buffer or, for a long plain payload, into the message
 * itself. The message outlives its frames so that fragments join up, and control frames in between
 * leave it alone. A close, a violation or a failure is final, and next() then repeats it.
 */
#include "link/ws/frame_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "link/ws/close_status.hpp"

namespace tovarek::ws {
namespace {

constexpr std::size_t kStagingSize = 16 * 1024;
// A payload part at least this long is read straight into the message: through the staging
// buffer it would only be copied once more. Shorter ones come with the next headers in one read.
constexpr std::size_t kDirectThreshold = kStagingSize;
// The least growth step once a message outgrows its reservation, unless the frame has fewer bytes
// left to bring.
constexpr std::size_t kMinGrowth = 64 * 1024;

std::string outOfMemoryText(std::uint64_t bytes) {
  return "websocket: not enough memory for a message of " + std::to_string(bytes) + " bytes";
}

}  // namespace

FrameReader::FrameReader() : FrameReader(Options{}) {}

FrameReader::FrameReader(Options options)
    : options_(options), staging_(std::make_unique<char[]>(kStagingSize)) {
  // compressed_ is set only when this option is on, so the compressed state never meets a null
  // inflater.
  if (options_.compression) inflater_ = std::make_unique<Inflater>(options_.inflateLimit);
}

FrameReader::Event FrameReader::next() {
  direct_ = false;
  for (;;) {
    const std::size_t avail = tail_ - head_;
    switch (state_) {
      case State::Done:
        return terminal_;

      case State::Header: {
        const Event e = parseHeader();
        if (state_ == State::Done) return e;
        if (state_ != State::Header) continue;  // a frame began
        compactStaging();
        return e;
      }

      case State::Control: {
        // parseHeader() has refused control lengths above 125, so the pieces together always fit
        // control_.
        const std::size_t take = std::min<std::uint64_t>(avail, remaining_);
        std::memcpy(control_.data() + controlSize_, staging_.get() + head_, take);
        controlSize_ += take;
        head_ += take;
        remaining_ -= take;
        if (remaining_ > 0) {
          compactStaging();
          return Event::NeedBytes;
        }
        return finishControl();
      }

      case State::Data: {
        // This comes before any wait for input: an empty final frame is complete already, and
        // asking for bytes would hold its message back until the peer sent something else.
        if (remaining_ == 0) {
          if (fin_) return finishData();
          state_ = State::Header;
          continue;
        }
        if (avail == 0) {
          // Staging is empty here, so bytes read directly land behind those already copied. Of a
          // 40000-byte payload with 5000 bytes staged, the other 35000 are read directly; of a
          // 20000-byte one, the last 15000 are below the threshold and go through staging.
          if (remaining_ >= kDirectThreshold) {
            if (!ensureSpare(1)) {
              return fail(Event::Failed, outOfMemoryText(message_.bytes.size() + remaining_));
            }
            direct_ = true;
          }
          compactStaging();
          return Event::NeedBytes;
        }
        // Stopping at remaining_ leaves the start of the next frame in staging for parseHeader().
        const std::size_t take = std::min<std::uint64_t>(avail, remaining_);
        if (!ensureSpare(take)) {
          return fail(Event::Failed, outOfMemoryText(message_.bytes.size() + remaining_));
        }
        std::memcpy(message_.bytes.spare().data(), staging_.get() + head_, take);
        message_.bytes.commit(take);
        head_ += take;
        remaining_ -= take;
        continue;
      }

      case State::CompressedData: {
        if (remaining_ == 0) {
          if (!fin_) {
            state_ = State::Header;
            continue;
          }
          // Fragments of a compressed message form one deflate stream, so it is finished only
          // after the last frame, never at a frame boundary.
          if (Status st = inflater_->finishMessage(message_.bytes); !st) {
            return fail(Event::Failed, st.error());
          }
          return finishData();
        }
        if (avail == 0) {
          compactStaging();
          return Event::NeedBytes;
        }
        const std::size_t take = std::min<std::uint64_t>(avail, remaining_);
        Status st = inflater_->inflate({staging_.get() + head_, take}, message_.bytes);
        head_ += take;
        remaining_ -= take;
        if (!st) return fail(Event::Failed, st.error());
        continue;
      }
    }
  }
}

// Takes nothing from staging until the header is whole, so a partial one is parsed again from its
// first byte when more has come. NeedBytes is also returned after a complete header; next() tells
// the two apart by whether state_ has changed.
FrameReader::Event FrameReader::parseHeader() {
  const std::size_t avail = tail_ - head_;
  if (avail < 2) return Event::NeedBytes;
  const auto* p = reinterpret_cast<const unsigned char*>(staging_.get() + head_);
  const bool fin = (p[0] & 0x80) != 0;
  const bool rsv1 = (p[0] & 0x40) != 0;
  const bool rsv2 = (p[0] & 0x20) != 0;
  const bool rsv3 = (p[0] & 0x10) != 0;
  const unsigned op = p[0] & 0x0F;
  const bool masked = (p[1] & 0x80) != 0;
  const unsigned len7 = p[1] & 0x7F;

  // Every finding of the first two bytes is reported, in this order, before the extended length
  // is even awaited: a peer that breaks the protocol hears about it at once.
  std::string findings;
  auto add = [&findings](std::string_view finding) {
    if (!findings.empty()) findings += ", ";
    findings += finding;
  };
  if (rsv1 && !options_.compression) add("RSV1 set");
  if (rsv2) add("RSV2 set");
  if (rsv3) add("RSV3 set");
  switch (Opcode(op)) {
    case Opcode::Close:
    case Opcode::Ping:
    case Opcode::Pong:
      if (len7 > kMaxControlPayload) add("len > 125 for control");
      if (!fin) add("FIN not set on control");
      break;
    case Opcode::Text:
    case Opcode::Binary:
      if (messageOpen_) add("data before FIN");
      break;
    case Opcode::Continuation:
      if (!messageOpen_) add("continuation after FIN");
      break;
    default:
      add("bad opcode " + std::to_string(op));
  }
  // Only clients mask their frames, and this is the client's end.
  if (masked) add("bad MASK");
  if (!findings.empty()) return fail(Event::Violation, std::move(findings));

  std::size_t headerSize = 2;
  std::uint64_t length = len7;
  if (len7 == 126) {
    headerSize = 4;
    if (avail < headerSize) return Event::NeedBytes;
    // The most significant byte comes first: 0x01 0x00 gives 256.
    length = std::uint64_t(p[2]) << 8 | p[3];
  } else if (len7 == 127) {
    headerSize = 10;
    if (avail < headerSize) return Event::NeedBytes;
    length = 0;
    for (int i = 2; i < 10; ++i) length = length << 8 | p[i];
    // The protocol requires the top bit to be zero. This is reported as Failed, not as Violation,
    // so no close frame is due.
    if (length >> 63) return fail(Event::Failed, "websocket: read limit exceeded");
  }
  head_ += headerSize;

  opcode_ = Opcode(op);
  fin_ = fin;
  remaining_ = length;
  if (opcode_ == Opcode::Close || opcode_ == Opcode::Ping || opcode_ == Opcode::Pong) {
    controlSize_ = 0;
    state_ = State::Control;
    return Event::NeedBytes;
  }

  // Control frames have returned above, so one that arrives between fragments cannot reset the
  // open message or its compressed_ flag. A finished message that was never taken is discarded
  // here.
  if (opcode_ != Opcode::Continuation) {
    message_ = Message{};
    message_.text = opcode_ == Opcode::Text;
    // Only the first frame says whether the message is compressed.
    compressed_ = rsv1 && options_.compression;
  }
  messageOpen_ = !fin;
  if (compressed_) {
    state_ = State::CompressedData;
    return Event::NeedBytes;
  }
  state_ = State::Data;

  // One frame's buffer is sized from its header, so a large single-frame message is never
  // copied while it grows; further fragments grow it by half at least, so many small fragments
  // cost a bounded number of copies.
  ByteBuffer& b = message_.bytes;
  // The claimed length counts only up to reserveLimit; ensureSpare() finds the room for the rest
  // as the bytes arrive.
  const std::size_t need = b.size() + std::min<std::uint64_t>(length, options_.reserveLimit);
  if (need > b.capacity()) {
    const std::size_t geometric = b.capacity() + b.capacity() / 2;
    // With 90000 bytes held in a capacity of 100000, a 20000-byte continuation needs 110000 but
    // asks for 150000. If that is refused, the exact need is tried before the message fails.
    const std::size_t want = opcode_ == Opcode::Continuation ? std::max(need, geometric) : need;
    if (!b.reserve(want) && !b.reserve(need)) {
      return fail(Event::Failed, outOfMemoryText(b.size() + length));
    }
  }
  return Event::NeedBytes;
}

FrameReader::Event FrameReader::finishControl() {
  const std::string_view payload(control_.data(), controlSize_);
  // After a ping or pong the reader goes on with the next header, where an open message may
  // continue. An accepted close overrides this with Done below, and fail() does the same.
  state_ = State::Header;
  switch (opcode_) {
    case Opcode::Ping:
      text_.assign(payload);
      return Event::Ping;
    case Opcode::Pong:
      text_.assign(payload);
      return Event::Pong;
    default:
      break;
  }
  if (payload.size() < 2) {
    closeCode_ = kCloseNoStatus;
    text_.clear();
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
    // Also most significant byte first: 0x03 0xE8 gives 1000.
    const std::uint16_t code = std::uint16_t(p[0] << 8 | p[1]);
    if (!isValidReceivedCloseCode(code)) {
      return fail(Event::Violation, "bad close code " + std::to_string(code));
    }
    const std::string_view reason = payload.substr(2);
    if (!isValidUtf8(reason)) {
      return fail(Event::Violation, "invalid utf8 payload in close frame");
    }
    closeCode_ = code;
    text_.assign(reason);
  }
  state_ = State::Done;
  terminal_ = Event::Close;
  return Event::Close;
}

FrameReader::Event FrameReader::finishData() {
  // message_ stays as it is until takeMessage() or the first frame of the next message replaces
  // it.
  state_ = State::Header;
  return Event::Message;
}

// Ends the reader for good. Since next() does nothing more in Done, text_ keeps the explanation
// for payload().
FrameReader::Event FrameReader::fail(Event kind, std::string text) {
  text_ = std::move(text);
  state_ = State::Done;
  terminal_ = kind;
  return kind;
}

// Makes room for at least `atLeast` more message bytes, enlarging the reservation only when it is
// too small. With 1 MiB held and 10 MiB still to come the step is 1 MiB; with 300 KiB to come it
// is 300 KiB. False means that memory ran out or the size would overflow.
bool FrameReader::ensureSpare(std::size_t atLeast) {
  ByteBuffer& b = message_.bytes;
  if (b.spare().size() >= atLeast) return true;
  if (b.capacity() - b.size() < atLeast) {
    // Beyond the part reserved from the header, double what is held, but never past what this
    // frame can still bring.
    const std::uint64_t step = std::max<std::uint64_t>(
        atLeast, std::min<std::uint64_t>(remaining_, std::max(b.size(), kMinGrowth)));
    // Checked before adding, which also keeps the cast of the 64-bit step from losing bits.
    if (step > std::numeric_limits<std::size_t>::max() - b.size()) return false;
    if (!b.reserve(b.size() + std::size_t(step))) return false;
  }
  // Memory follows the bytes as they come, whatever the header claimed.
  return b.prepare(atLeast);
}

// Moves the unread bytes to the front. next() does this before each NeedBytes, because with tail_
// at the end of the buffer space() would be empty and the caller could not go on.
void FrameReader::compactStaging() {
  if (head_ == tail_) {
    head_ = tail_ = 0;
  } else if (head_ > 0) {
    std::memmove(staging_.get(), staging_.get() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
}

std::span<char> FrameReader::space() {
  if (direct_) {
    const auto spare = message_.bytes.spare();
    // Cut to the current payload, so that the next frame's header cannot land inside the message.
    return spare.first(std::min<std::uint64_t>(spare.size(), remaining_));
  }
  return {staging_.get() + tail_, kStagingSize - tail_};
}

void FrameReader::commit(std::size_t n) {
  // Bytes read directly never pass through the Data state's copy, so they are counted off
  // remaining_ here.
  if (direct_) {
    message_.bytes.commit(n);
    remaining_ -= n;
  } else {
    tail_ += n;
  }
  direct_ = false;
}

Message FrameReader::takeMessage() { return std::exchange(message_, Message{}); }

}  // namespace tovarek::ws
