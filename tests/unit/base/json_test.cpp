/*
 * Checks two readers of JSON against each other: FirstValueScanner, which is fed pieces and finds
 * where the first value ends, and decodeDocument, which fills a struct from a complete text
 * through a field table. Small helpers turn either outcome into a string, so one table of inputs
 * can serve several tests. The scanner is fed first, then finished, and only then asked for its
 * outcome. Splitting the input must not change that outcome, and both readers must agree on syntax
 * errors.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tovarek {
namespace {

// The form of want depends on the test: three numbers for the key folding cases, a scanOutcome
// string for the scanner cases.
struct Case {
  std::string input;
  std::string want;
};

// An exact key wins over a folded one wherever the fields stand; among folded matches the first
// field in the table wins.
TEST(JsonDocument, ExactKeyWinsOverFoldedKey) {
  struct Folds {
    std::int64_t Upper = 0;
    std::int64_t Lower = 0;
    std::int64_t Sk = 0;
  };
  // Table order matters here: "Key" matches neither of the first two names exactly and folds onto
  // both, so it lands in Upper because "KEY" is listed first.
  constexpr auto kFolds =
      json::record("Folds", json::field("KEY", &Folds::Upper), json::field("key", &Folds::Lower),
                   json::field("sk", &Folds::Sk));
  const Case cases[] = {
      {R"({"key":1})", "0 1 0"},
      {R"({"KEY":1})", "1 0 0"},
      {R"({"Key":1})", "1 0 0"},
      {R"({"\u212aey":1})", "1 0 0"},
      {R"({"\u017f\u212a":1})", "0 0 1"},
      {R"({"SK":1})", "0 0 1"},
      {R"({"\u017fk":1,"s\u212a":2})", "0 0 2"},
      // Only those two letters fold onto ASCII; dotted and dotless i, long s alone, and a key
      // that merely starts like a field match nothing.
      {R"({"\u0130":1,"\u0131":1,"\u017f":1,"ke":1,"keyy":1,"k\u00e9y":1})", "0 0 0"},
  };
  for (const Case& c : cases) {
    // decodeDocument takes a span of mutable chars, so it gets a copy and the const case stays
    // intact for the failure message.
    std::string input = c.input;
    Folds f;
    ASSERT_TRUE(json::decodeDocument(std::span<char>(input), f, kFolds)) << c.input;
    // When two keys reach the same field the later one overwrites it: the keys with values 1 and 2
    // that both fold to "sk" leave Sk at 2.
    EXPECT_EQ(std::to_string(f.Upper) + " " + std::to_string(f.Lower) + " " + std::to_string(f.Sk),
              c.want)
        << c.input;
  }
}

// The scanner's outcome as a line: "end N", "more" or the diagnostic.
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

// Cuts are offsets into the whole input, in ascending order and no larger than its size. A cut at
// 0, or one equal to the previous cut, feeds an empty piece, which must be harmless.
std::string scanInPieces(std::string_view input, const std::vector<std::size_t>& cuts) {
  json::FirstValueScanner s;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    s.feed(input.substr(from, cut - from));
    from = cut;
  }
  s.feed(input.substr(from));
  // A bare number has no closing character, so "123" can be reported as "end 3" only once the
  // scanner knows that no digit will follow. For an unfinished value this is where waiting for
  // more turns into an error.
  s.finish();
  return scanOutcome(s);
}

// N in "end N" is the offset just past the value, leading blanks included: " {} trailing text"
// gives 3. What follows the value is not judged, so "0123" ends at 1, since a JSON number cannot
// continue after a leading zero. The tests below reuse these rows, so a new row must hold for
// every split and for the document reader too.
const Case kScanCases[] = {
    {"", "error: EOF"},
    {" \r\n\t ", "error: EOF"},
    {"{", "error: unexpected EOF"},
    {R"(  {"ip":"1.2.3.4","port":91)", "error: unexpected EOF"},
    {R"({"ip")", "error: unexpected EOF"},
    {R"({"ip":"\u00)", "error: unexpected EOF"},
    {R"(["a\)", "error: unexpected EOF"},
    {"[1,", "error: unexpected EOF"},
    {"[1", "error: unexpected EOF"},
    {"tr", "error: unexpected EOF"},
    {"-", "error: unexpected EOF"},
    {"1.", "error: unexpected EOF"},
    {"1e-", "error: unexpected EOF"},
    {"{}", "end 2"},
    {" {} trailing text", "end 3"},
    {R"({"ip":"a","port":1}{"ip":"b"})", "end 19"},
    {"{}}", "end 2"},
    {"[[],{}]]", "end 7"},
    {R"({"a":[1,{"b":"}]\"{"}]} x)", "end 23"},
    {"null x", "end 4"},
    {"true false", "end 4"},
    {"\"s\"x", "end 3"},
    {"123", "end 3"},
    {"-0.5e+10 ", "end 8"},
    {"12x", "end 2"},
    {"0123", "end 1"},
    {"1.5.", "end 3"},
    {"x", "error: invalid character 'x' looking for beginning of value"},
    {"\xEF\xBB\xBF{}", R"(error: invalid character '\xef' looking for beginning of value)"},
    {"{,}", "error: invalid character ',' looking for beginning of object key string"},
    {R"({"a":1,})", "error: invalid character '}' looking for beginning of object key string"},
    {R"({"a" 1})", "error: invalid character '1' after object key"},
    {R"({"a":1 "b")", R"(error: invalid character '"' after object key:value pair)"},
    {"[1 2]", "error: invalid character '2' after array element"},
    {"[1,]", "error: invalid character ']' looking for beginning of value"},
    {"\"a\tb\"", R"(error: invalid character '\t' in string literal)"},
    {R"("\a")", "error: invalid character 'a' in string escape code"},
    {R"("\u00g0")", R"(error: invalid character 'g' in \u hexadecimal character escape)"},
    {"-x", "error: invalid character 'x' in numeric literal"},
    {"1.e", "error: invalid character 'e' after decimal point in numeric literal"},
    {"1e+x", "error: invalid character 'x' in exponent of numeric literal"},
    {"nulL", "error: invalid character 'L' in literal null (expecting 'l')"},
    {"[// c\n]", "error: invalid character '/' looking for beginning of value"},
};

TEST(JsonFirstValue, FindsTheEndOfTheFirstValue) {
  for (const Case& c : kScanCases) EXPECT_EQ(scanInPieces(c.input, {}), c.want) << c.input;
}

// However the bytes are cut, the outcome is the one of the whole input.
TEST(JsonFirstValue, AnySplitGivesTheSameOutcome) {
  const std::string samples[] = {
      R"( {"ip":"10.0.0.7", "PORT":-9100, "data_b64":"Q\u0055\"=\\", "x":[1.5e-3,true,null,{}]} )",
      "\"caf\xC3\xA9\"",
      "-0.25E+3",
      "12",
      "[1,2",
  };
  for (const auto& sample : samples) {
    const std::string whole = scanInPieces(sample, {});
    std::vector<std::size_t> everyByte;
    // Both ends are included, so an empty first piece and an empty last piece are tried as well.
    // The collected offsets then drive the byte by byte run.
    for (std::size_t cut = 0; cut <= sample.size(); ++cut) {
      EXPECT_EQ(scanInPieces(sample, {cut}), whole) << sample << " cut at " << cut;
      everyByte.push_back(cut);
    }
    EXPECT_EQ(scanInPieces(sample, everyByte), whole) << sample << " byte by byte";
  }
  for (const Case& c : kScanCases) {
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      EXPECT_EQ(scanInPieces(c.input, {cut}), c.want) << c.input << " cut at " << cut;
    }
  }
}

struct Peer {
  json::Text Ip;
  std::int64_t Port = 0;
};
// Keys missing from this table are skipped, and a field that is never met keeps its default; an
// object without "ip" and "port" therefore reads as "|0".
constexpr auto kPeer =
    json::record("Peer", json::field("ip", &Peer::Ip), json::field("port", &Peer::Port));

std::string readDocument(std::string_view input) {
  std::string bytes(input);
  Peer peer;
  const Status st = json::decodeDocument(std::span<char>(bytes), peer, kPeer);
  if (!st) return "error: " + st.error();
  // The result is built as a string of its own while bytes and peer still exist, so it depends on
  // neither after the return.
  return std::string(peer.Ip.view()) + "|" + std::to_string(peer.Port);
}

// Whole documents and streams are read by the same grammar: where the stream scanner fails, the
// document reader fails with the same text (running out of input is worded per mode); where it
// finds the value's end, the document reader takes exactly those bytes as one value.
TEST(JsonFirstValue, AgreesWithTheDocumentReader) {
  std::vector<std::string> inputs;
  for (const Case& c : kScanCases) inputs.push_back(c.input);
  // These add valid JSON whose types do not suit Peer, raw bytes that are not UTF-8, control bytes
  // inside strings, and 10001 open brackets, one level more than the deepest nesting accepted
  // further down.
  for (const std::string& more : {
           std::string(R"({"ip":"\ud83d\ude00\/\u00e9)"
                       "\xff"
                       R"(","port":-12,"x":[{"ip":1}]})"),
           std::string(R"({"port":1.5})"),
           std::string(R"({"ip":7})"),
           std::string(R"([{"ip":"a"}])"),
           std::string("\"\xC3\xA9\x80\""),
           std::string("[\"\x1f\"]"),
           std::string("{\"ip\":\"a\x1f\"}"),
           std::string(R"({"a":"\u12)"),
           std::string("[1e5, -0, 0.0, 1E+2, 2e-0]"),
           std::string("[true, false, null, fals]"),
           std::string(10001, '['),
       }) {
    inputs.push_back(more);
  }
  for (const std::string& input : inputs) {
    const std::string whole = scanInPieces(input, {});
    std::vector<std::size_t> everyByte;
    for (std::size_t cut = 0; cut <= input.size(); ++cut) everyByte.push_back(cut);
    EXPECT_EQ(scanInPieces(input, everyByte), whole) << input << " byte by byte";

    const std::string document = readDocument(input);
    // The scanner tells blank input from a value that was begun, while the document reader has one
    // text for both, so these cases cannot be compared word for word.
    if (whole == "error: EOF" || whole == "error: unexpected EOF") {
      EXPECT_EQ(document, "error: unexpected end of JSON input") << input;
      continue;
    }
    if (whole.starts_with("error: ")) {
      EXPECT_EQ(document, whole) << input;
      continue;
    }
    // Skips the four characters of "end " to read the offset.
    const std::size_t end = std::stoul(whole.substr(4));
    const std::string value = readDocument(input.substr(0, end));
    // The value may still not fit Peer, as with a port of 1.5, so only the prefixes of syntax
    // errors are ruled out. Whatever value holds, even a type error, is what the checks below
    // expect again.
    EXPECT_FALSE(value.starts_with("error: invalid") || value.starts_with("error: unexpected"))
        << input << ": " << value;
    EXPECT_EQ(readDocument(input.substr(0, end) + " \t\r\n"), value) << input;
    EXPECT_EQ(readDocument(input.substr(0, end) + "}"),
              "error: invalid character '}' after top-level value")
        << input;
    // Decides what the full input must give. In "-0.5e+10 " only a blank follows offset 8, so the
    // result equals that of the value alone; in "12x" the x at offset 2 must be refused as
    // trailing data.
    const std::size_t rest = input.find_first_not_of(" \t\r\n", end);
    if (rest == std::string::npos) {
      EXPECT_EQ(document, value) << input;
    } else {
      EXPECT_TRUE(document.ends_with(" after top-level value")) << input << ": " << document;
    }
  }
}

// The open containers are kept a bit a level, the first few hundred levels apart from the rest:
// on both sides of that line and at the depth limit, each level closes only with its own bracket,
// in the stream scanner and the document reader alike.
TEST(JsonFirstValue, EachLevelClosesWithItsOwnBracket) {
  for (const std::size_t depth : {1, 2, 63, 64, 65, 255, 256, 257, 300, 10000}) {
    std::string open;
    std::string close;
    for (std::size_t level = 0; level < depth; ++level) {
      // Objects and arrays alternate in a period of three, which does not divide 64 or 256, so a
      // level mistaken for one 64 or 256 away often has the other kind of bracket.
      const bool object = level % 3 == 0;
      open += object ? R"({"k":)" : "[";
      // Closers go in at the front because the innermost level, opened last, closes first.
      close.insert(close.begin(), object ? '}' : ']');
    }
    const std::string whole = open + "1" + close;
    EXPECT_EQ(scanInPieces(whole, {}), "end " + std::to_string(whole.size())) << depth;
    EXPECT_EQ(readDocument(whole), "|0") << depth;
    // The wrong bracket for one level, counted from the innermost.
    for (const std::size_t fromInside : {0, 1, 63, 64, 65, 255, 256, 257, 299}) {
      // With fewer levels than this there is no such closer, and the index below would run past
      // the text.
      if (fromInside >= depth) continue;
      std::string bad = whole;
      // The 1 skips the digit in the middle. At depth 2 the text is {"k":[1]} and open has 6
      // characters, so index 7 is the innermost closer.
      char& closer = bad[open.size() + 1 + fromInside];
      const bool object = closer == '}';
      closer = object ? ']' : '}';
      // The message names the container that is really open, not the one the wrong bracket would
      // suit. The kind is therefore read before closer, a reference into bad, is overwritten.
      const std::string want = object ? "error: invalid character ']' after object key:value pair"
                                      : "error: invalid character '}' after array element";
      EXPECT_EQ(scanInPieces(bad, {}), want) << depth << " " << fromInside;
      EXPECT_EQ(readDocument(bad), want) << depth << " " << fromInside;
    }
  }
}

TEST(JsonFirstValue, StopsAtTheFirstValueAndIgnoresFurtherBytes) {
  json::FirstValueScanner s;
  EXPECT_EQ(s.feed(R"({"ip":"a")"), json::FirstValueScanner::Step::NeedMore);
  EXPECT_EQ(s.feed("} garbage ["), json::FirstValueScanner::Step::Done);
  // The offset counts from the first byte ever fed, not from the current piece: 9 bytes came
  // before and the brace is the tenth.
  EXPECT_EQ(s.valueEnd(), 10u);
  // A control byte would be an error while a value is awaited; after Done it changes neither the
  // step nor the offset, and finish does not either.
  EXPECT_EQ(s.feed("\x01"), json::FirstValueScanner::Step::Done);
  EXPECT_EQ(s.finish(), json::FirstValueScanner::Step::Done);
  EXPECT_EQ(s.valueEnd(), 10u);
}

}  // namespace
}  // namespace tovarek
