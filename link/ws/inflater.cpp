#include "link/ws/inflater.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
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

Inflater::Inflater() : state_(std::make_unique<State>()) {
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
    if (out.spare().empty()) {
      const std::size_t want = out.size() + std::max(out.size(), kMinGrowth);
      if (want < out.size() || !out.reserve(want)) {
        return Failure{"websocket: not enough memory for an inflated message of more than " +
                       std::to_string(out.size()) + " bytes"};
      }
    }
    const auto spare = out.spare();
    const uInt room = uInt(std::min<std::size_t>(spare.size(), UINT_MAX));
    z.next_out = reinterpret_cast<Bytef*>(spare.data());
    z.avail_out = room;
    const int rc = ::inflate(&z, Z_SYNC_FLUSH);
    out.commit(room - z.avail_out);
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
