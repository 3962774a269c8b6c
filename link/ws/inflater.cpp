#include "link/ws/inflater.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <span>
#include <string>

namespace tovarek::ws {
namespace {
constexpr std::size_t kMinGrowth = 16 * 1024;
constexpr char kTail[] = {'\x00', '\x00', '\xff', '\xff'};
}  // namespace

struct Inflater::State {
  z_stream z{};
  bool ready = false;  // the zlib stream is set up
  bool ended = false;  // the sender closed the deflate stream inside this message
};

Inflater::Inflater(std::size_t limit) : state_(std::make_unique<State>()), limit_(limit) {
  state_->ready = inflateInit2(&state_->z, -MAX_WBITS) == Z_OK;
}

Inflater::~Inflater() {
  if (state_->ready) inflateEnd(&state_->z);
}

Status Inflater::inflate(std::string_view input, ByteBuffer& out) {
  z_stream& z = state_->z;
  if (!state_->ready) return Failure{"websocket: inflate: out of memory"};
  if (state_->ended || input.empty()) return Done{};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = uInt(input.size());  // callers pass at most one receive buffer
  for (;;) {
    // At the limit, one byte of scratch tells whether the message goes on past it.
    char probe = 0;
    const bool atLimit = out.size() >= limit_;
    if (!atLimit && out.spare().empty()) {
      // Address space for the whole limit commits nothing, and the output then never moves;
      // memory is committed a step ahead of the output. Where the system will not reserve that
      // much, the buffer grows as it can.
      if (out.capacity() < limit_) out.reserve(limit_);
      if (!out.prepare(std::min(kMinGrowth, limit_ - out.size()))) {
        return Failure{"websocket: not enough memory for an inflated message of more than " +
                       std::to_string(out.size()) + " bytes"};
      }
    }
    const auto spare = atLimit ? std::span<char>(&probe, 1) : out.spare();
    const std::size_t allowed = atLimit ? 1 : std::min(spare.size(), limit_ - out.size());
    const uInt room = uInt(std::min<std::size_t>(allowed, UINT_MAX));
    z.next_out = reinterpret_cast<Bytef*>(spare.data());
    z.avail_out = room;
    const int rc = ::inflate(&z, Z_SYNC_FLUSH);
    if (atLimit) {
      if (z.avail_out < room) {
        return Failure{"websocket: inflated message larger than " + std::to_string(limit_) +
                       " bytes"};
      }
    } else {
      out.commit(room - z.avail_out);
    }
    if (rc == Z_STREAM_END) {
      state_->ended = true;
      return Done{};
    }
    if (rc == Z_BUF_ERROR && z.avail_out > 0) return Done{};  // all input taken, all output out
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Failure{std::string("websocket: inflate: ") +
                     (z.msg != nullptr ? z.msg : "corrupt compressed data")};
    }
    if (z.avail_in == 0 && z.avail_out > 0) return Done{};
  }
}

Status Inflater::finishMessage(ByteBuffer& out) {
  Status st = inflate(std::string_view(kTail, sizeof kTail), out);
  if (state_->ready) inflateReset(&state_->z);
  state_->ended = false;
  return st;
}

}  // namespace tovarek::ws
