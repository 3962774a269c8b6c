// The opening answer check over arbitrary server bytes, cut into two reads at a chosen place: the
// decision must not depend on the cut, and an accepted answer leaves exactly its trailing bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "link/ws/handshake.hpp"

using tovarek::ws::AnswerReader;

namespace {
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";

struct Seen {
  AnswerReader::Outcome outcome;
  std::string rest;  // leftover plus what was not fed
  bool compression;
  std::string failure;
  bool operator==(const Seen&) const = default;
};

Seen run(std::string_view text, std::size_t cut) {
  AnswerReader r(kKey);
  auto outcome = r.put(text.substr(0, cut));
  std::string_view unfed = text.substr(cut);
  if (outcome == AnswerReader::Outcome::NeedMore) {
    outcome = r.put(unfed);
    unfed = {};
  }
  std::string rest(r.leftover());
  rest += unfed;
  return {outcome, outcome == AnswerReader::Outcome::Accepted ? rest : "", r.compression(),
          r.failure()};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t cut = (std::size_t(data[0]) << 8 | data[1]) % (text.size() + 1);
  const Seen whole = run(text, text.size());
  const Seen split = run(text, cut);
  // The HTTP parser may see a malformed start early or only once the header block is complete,
  // depending on the reads; a refusal against "need more" is therefore no disagreement.
  const bool oneUndecided = whole.outcome == AnswerReader::Outcome::NeedMore ||
                            split.outcome == AnswerReader::Outcome::NeedMore;
  const bool oneAccepted = whole.outcome == AnswerReader::Outcome::Accepted ||
                           split.outcome == AnswerReader::Outcome::Accepted;
  if (!(whole == split) && (!oneUndecided || oneAccepted)) std::abort();
  if (whole.outcome == AnswerReader::Outcome::Accepted &&
      (text.size() < whole.rest.size() ||
       text.substr(text.size() - whole.rest.size()) != whole.rest)) {
    std::abort();
  }
  // Nothing of the server's answer may reach the failure text.
  if (whole.outcome == AnswerReader::Outcome::Refused &&
      whole.failure != "websocket: bad handshake" &&
      whole.failure != "websocket: invalid compression negotiation") {
    std::abort();
  }
  return 0;
}
