// Reads every input both as a whole document and as the first value of a stream, the stream fed
// whole and in pseudo-random pieces, and checks that the two readers agree with each other:
// - the pieces give exactly the outcome of the whole input;
// - where the first value is followed only by white space, both modes give the same record or
//   the same diagnostic (the end-of-input texts differ by design);
// - where the stream reader finds a syntax error, the document reader reports the same one;
// - decoded texts are well-formed UTF-8, and a text that was not rewritten lies in the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace {

using namespace tovarek;

struct Sample {
  json::Text PrinterIP;
  std::int64_t PrinterPort = 0;
  json::Text DataBase64;
  std::string JWTToken;
};
constexpr auto kSample = json::record("Sample",  //
                                      json::field("printer_ip", &Sample::PrinterIP),
                                      json::field("printer_port", &Sample::PrinterPort),
                                      json::field("data_base64", &Sample::DataBase64),
                                      json::field("jwt_token", &Sample::JWTToken));

void check(bool condition) {
  if (!condition) std::abort();
}

bool wellFormedUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80                 ? 1
                    : c >= 0xc2 && c <= 0xdf ? 2
                    : c >= 0xe0 && c <= 0xef ? 3
                    : c >= 0xf0 && c <= 0xf4 ? 4
                                             : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    const auto c1 = static_cast<unsigned char>(n > 1 ? s[i + 1] : 0);
    if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 > 0x9f) || (c == 0xf0 && c1 < 0x90) ||
        (c == 0xf4 && c1 > 0x8f)) {
      return false;
    }
    i += n;
  }
  return true;
}

void checkText(const json::Text& t, std::string_view input) {
  check(wellFormedUtf8(t.view()));
  if (!t.owned() && !t.empty()) {
    check(t.view().data() >= input.data() &&
          t.view().data() + t.size() <= input.data() + input.size());
  }
}

std::string outcome(const Status& st, const Sample& s) {
  if (!st) return "error: " + st.error();
  return std::string(s.PrinterIP.view()) + '|' + std::to_string(s.PrinterPort) + '|' +
         std::string(s.DataBase64.view()) + '|' + s.JWTToken;
}

std::string decodeDocument(std::string& text) {
  const std::span<char> bytes(text);
  Sample s;
  const Status st = json::decodeDocument(bytes, s, kSample);
  const std::string_view input(bytes.data(), bytes.size());
  checkText(s.PrinterIP, input);
  checkText(s.DataBase64, input);
  check(wellFormedUtf8(s.JWTToken));
  const Sample copy = s;  // copies own their blocks: both must stay readable
  check(outcome(st, copy) == outcome(st, s));
  return outcome(st, s);
}

std::string scanOutcome(const json::FirstValueScanner& s) {
  switch (s.step()) {
    case json::FirstValueScanner::Step::Done:
      return "end " + std::to_string(s.valueEnd());
    case json::FirstValueScanner::Step::Failed:
      return "error: " + s.error();
    case json::FirstValueScanner::Step::NeedMore:
      break;
  }
  return "more";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Decoding rewrites escaped strings where they lie, so every decode gets a copy of its own.
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string_view view(input);

  // Stream mode, whole and in pieces whose sizes follow from the input itself.
  json::FirstValueScanner whole;
  whole.feed(view);
  whole.finish();
  json::FirstValueScanner pieces;
  std::uint64_t seed = 0xcbf29ce484222325u;
  for (char c : input) seed = (seed ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  for (std::size_t at = 0; at < size;) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    const std::size_t n = 1 + (seed >> 33) % 17;
    pieces.feed(view.substr(at, n));
    at += n;
  }
  pieces.finish();
  check(scanOutcome(whole) == scanOutcome(pieces));

  std::string wholeCopy = input;
  const std::string document = decodeDocument(wholeCopy);

  if (whole.step() == json::FirstValueScanner::Step::Failed) {
    const std::string& e = whole.error();
    check(document == (e == "EOF" || e == "unexpected EOF" ? "error: unexpected end of JSON input"
                                                           : "error: " + e));
    return 0;
  }
  check(whole.step() == json::FirstValueScanner::Step::Done);
  const std::size_t end = whole.valueEnd();
  check(end > 0 && end <= size);
  std::string first = input.substr(0, end);
  const std::string stream = decodeDocument(first);

  Sample viaHelper;
  std::string again = input;
  check(outcome(json::decodeFirstValue(std::span<char>(again), viaHelper, kSample), viaHelper) ==
        stream);

  const std::size_t rest = input.find_first_not_of(" \t\r\n", end);
  if (rest == std::string::npos) {
    check(document == stream);
  } else {
    check(document.starts_with("error: invalid character ") &&
          document.ends_with(" after top-level value"));
  }
  return 0;
}
