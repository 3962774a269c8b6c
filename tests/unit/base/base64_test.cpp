#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64_bulk.hpp"

namespace tovarek {
namespace {

using namespace std::string_literals;

struct Outcome {
  std::optional<std::size_t> errorOffset;
  std::string bytes;  // the payload, when there is no error

  friend bool operator==(const Outcome&, const Outcome&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    if (o.errorOffset) return os << "error at " << *o.errorOffset;
    return os << "ok, " << o.bytes.size() << " bytes: " << testing::PrintToString(o.bytes);
  }
};

Outcome fault(std::size_t offset) { return {offset, {}}; }
Outcome decoded(std::string bytes) { return {std::nullopt, std::move(bytes)}; }

// The rules read once more, over the characters that are not line breaks, with no thought for
// speed or for working in place.
Outcome referenceDecode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::size_t> at;  // where each character that counts stands
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') at.push_back(i);
  }
  std::string out;
  for (std::size_t k = 0; k < at.size(); k += 4) {
    std::uint32_t bits = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      if (k + j == at.size()) return fault(text.size() - j);
      const char c = text[at[k + j]];
      if (const auto v = kAlphabet.find(c); v != std::string_view::npos) {
        bits |= static_cast<std::uint32_t>(v) << (18 - 6 * j);
        continue;
      }
      if (c != '=' || j < 2) return fault(at[k + j]);
      std::size_t next = k + j + 1;
      if (j == 2) {
        if (next == at.size()) return fault(text.size());
        if (text[at[next]] != '=') return fault(at[next] - 1);
        ++next;
      }
      if (next < at.size()) return fault(at[next]);
      out.push_back(static_cast<char>(bits >> 16));
      if (j == 3) out.push_back(static_cast<char>(bits >> 8));
      return decoded(out);
    }
    out.push_back(static_cast<char>(bits >> 16));
    out.push_back(static_cast<char>(bits >> 8));
    out.push_back(static_cast<char>(bits));
  }
  return decoded(out);
}

// Decodes a copy of `text` in a buffer of exactly its size, so that the sanitizers see any
// access past its end.
Outcome decodeCopy(std::string_view text, base64_detail::BulkDecoder bulk) {
  auto buffer = std::make_unique<char[]>(text.size());
  std::copy(text.begin(), text.end(), buffer.get());
  const std::span<char> span(buffer.get(), text.size());
  const Base64Decoded r =
      bulk ? base64_detail::decodeInPlaceWith(bulk, span) : decodeBase64InPlace(span);
  if (!r.ok()) return fault(*r.errorOffset);
  EXPECT_LE(r.size, text.size());
  return decoded(std::string(buffer.get(), r.size));
}

// Every decoder this machine can run, and the public entry (which picks one of them).
std::vector<base64_detail::NamedBulkDecoder> allDecoders() {
  auto all = base64_detail::usableBulkDecoders();
  all.push_back({"public", nullptr});
  return all;
}

void expectEveryDecoder(std::string_view text, const Outcome& want) {
  for (const auto& d : allDecoders()) {
    EXPECT_EQ(decodeCopy(text, d.decode), want)
        << d.name << " on " << testing::PrintToString(std::string(text));
  }
}

std::string randomBytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string breakLines(std::string_view text, std::size_t column, std::string_view lineBreak) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += column) {
    out.append(text.substr(i, column));
    out.append(lineBreak);
  }
  return out;
}

TEST(Base64Decode, RulesAndErrorOffsets) {
  struct Case {
    std::string text;
    Outcome want;
  } cases[] = {
      // Whole groups, pads and leftover bits.
      {"", decoded("")},
      {"QUJD", decoded("ABC")},
      {"QUI=", decoded("AB")},
      {"QQ==", decoded("A")},
      {"QR==", decoded("A")},
      {"QUJ=", decoded("AB")},
      {"+/8=", decoded("\xfb\xff")},
      {"AAAA", decoded("\0\0\0"s)},
      // Line breaks anywhere, also between and after the pads.
      {"\r\n\r\n\n\r", decoded("")},
      {"\nQU\r\nJD\r", decoded("ABC")},
      {"Q\rQ\n=\r\n=\r\n", decoded("A")},
      {"QUI=\n\n", decoded("AB")},
      // Too short.
      {"QQ", fault(0)},
      {"Q", fault(0)},
      {"QUJ", fault(0)},
      {"QUJDRA", fault(4)},
      {"QUJDQ", fault(4)},
      {"QUJDQUJ", fault(4)},
      {"QU\r\nJ", fault(2)},  // the length less the group's three characters
      {"QUJ\r\n", fault(2)},
      // A byte outside the alphabet, at its own offset.
      {"QU JD", fault(2)},
      {" QUJD", fault(0)},
      {"QUJD\t", fault(4)},
      {"QUJ\0"s, fault(3)},
      {"QU\xc3\xa9JD", fault(2)},
      {"QUJD\x80", fault(4)},
      {"\xff", fault(0)},
      // URL-safe alphabet: its first "-" or "_".
      {"Pz8_", fault(3)},
      {"-w==", fault(0)},
      {"Pz8/Pz8_-w==", fault(7)},
      // "=" first or second in a group.
      {"=QUJ", fault(0)},
      {"====", fault(0)},
      {"QUJD=QUJ", fault(4)},
      {"Q===", fault(1)},
      {"Q\r\n=\r\n==", fault(3)},
      // "=" third with nothing but line breaks after it: the text's length.
      {"QQ=", fault(3)},
      {"QQ=\r\n", fault(5)},
      // "=" third followed by something other than "=": that byte's offset less one.
      {"QQ=Q", fault(2)},
      {"QQ=-", fault(2)},
      {"QQ=\r\nQ", fault(4)},
      // Anything but line breaks after the pads.
      {"QQ==QUJD", fault(4)},
      {"QQ===", fault(4)},
      {"QUI==", fault(4)},
      {"QUI=QUJD", fault(4)},
      {"QQ==\r\n ", fault(6)},
      {"QUI=\nQ", fault(5)},
  };
  // Behind clean prefixes of several lengths, each case meets the vector decoders' blocks at a
  // different place; every offset moves by the prefix's length.
  std::mt19937 rng(7);
  for (std::size_t prefixBytes : {0, 3, 12, 24, 36, 48, 99}) {
    const std::string payload = randomBytes(rng, prefixBytes);
    const std::string prefix = encodeBase64(payload);
    for (const auto& c : cases) {
      Outcome want = c.want;
      if (want.errorOffset) {
        *want.errorOffset += prefix.size();
      } else {
        want.bytes = payload + want.bytes;
      }
      expectEveryDecoder(prefix + c.text, want);
    }
  }
}

TEST(Base64Decode, ErrorText) {
  Base64Decoded r;
  EXPECT_EQ(r.errorText(), "");
  r.errorOffset = 0;
  EXPECT_EQ(r.errorText(), "illegal base64 data at input byte 0");
  r.errorOffset = 1234567890123;
  EXPECT_EQ(r.errorText(), "illegal base64 data at input byte 1234567890123");

  std::string text = "QQ==QUJD";
  EXPECT_EQ(decodeBase64InPlace(text).errorText(), "illegal base64 data at input byte 4");
}

// Long texts, plain and broken into lines, each spoilt once at every position in every way that
// the rules treat differently; the vector decoders must hand over to the exact rules at the right
// group and report what the reference reports.
TEST(Base64Decode, FaultAtEveryPositionOfLongTexts) {
  std::mt19937 rng(11);
  struct Layout {
    std::size_t column;
    std::string_view lineBreak;
  } layouts[] = {{0, ""}, {76, "\r\n"}, {64, "\n"}, {5, "\r"}, {33, "\r\n\r\n"}};
  for (std::size_t payloadSize : {190, 191, 192}) {
    const std::string payload = randomBytes(rng, payloadSize);
    const std::string plain = encodeBase64(payload);
    for (const auto& layout : layouts) {
      const std::string text =
          layout.column ? breakLines(plain, layout.column, layout.lineBreak) : plain;
      SCOPED_TRACE(testing::Message() << payloadSize << " bytes, column " << layout.column);
      expectEveryDecoder(text, decoded(payload));
      for (std::size_t p = 0; p <= text.size(); ++p) {
        for (const char bad : {'-', '=', ' ', '\x80', '\n', '\0'}) {
          std::string spoilt = text;
          spoilt.insert(p, 1, bad);
          expectEveryDecoder(spoilt, referenceDecode(spoilt));
          if (p < text.size()) {
            spoilt = text;
            spoilt[p] = bad;
            expectEveryDecoder(spoilt, referenceDecode(spoilt));
          }
        }
        expectEveryDecoder(text.substr(0, p), referenceDecode(text.substr(0, p)));
      }
    }
  }
}

TEST(Base64Decode, WritesNothingPastItsText) {
  std::mt19937 rng(3);
  for (std::size_t n = 0; n < 120; ++n) {
    const std::string text = encodeBase64(randomBytes(rng, n));
    for (const auto& d : allDecoders()) {
      std::string buffer = text + std::string(64, '#');
      const std::span<char> span(buffer.data(), text.size());
      const Base64Decoded r =
          d.decode ? base64_detail::decodeInPlaceWith(d.decode, span) : decodeBase64InPlace(span);
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(buffer.substr(text.size()), std::string(64, '#')) << d.name << " at " << n;
    }
  }
}

TEST(Base64Encode, StandardAlphabetWithPadding) {
  struct Case {
    std::string bytes;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
      {"\0\0\0\0"s, "AAAAAA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeBase64(c.bytes), c.want);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                              c.bytes.size());
    EXPECT_EQ(encodeBase64(bytes), c.want);
  }
}

TEST(Base64Encode, RoundTripsThroughTheDecoder) {
  std::mt19937 rng(5);
  for (std::size_t n = 0; n < 300; n += 7) {
    const std::string bytes = randomBytes(rng, n);
    expectEveryDecoder(encodeBase64(bytes), decoded(bytes));
  }
}

}  // namespace
}  // namespace tovarek
