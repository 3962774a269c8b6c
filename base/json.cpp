#include "base/json.hpp"

#include <cassert>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_syntax.hpp"

namespace tovarek::json {

using syntax::invalidCharacter;
using syntax::isBlank;
using syntax::isDigit;
using syntax::kUnexpectedEnd;
using syntax::Where;

Text::Text(const Text& other) : data_(other.data_), size_(other.size_) {
  if (other.owned_) {
    owned_.reset(new char[size_]);
    std::memcpy(owned_.get(), other.data_, size_);
    data_ = owned_.get();
  }
}

Text& Text::operator=(const Text& other) {
  if (this != &other) *this = Text(other);
  return *this;
}

Text::Text(Text&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      owned_(std::move(other.owned_)) {}

Text& Text::operator=(Text&& other) noexcept {
  if (this != &other) {
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    owned_ = std::move(other.owned_);
  }
  return *this;
}

Text Text::viewOf(char* data, std::size_t size) {
  Text t;
  t.data_ = data;
  t.size_ = size;
  return t;
}

Text Text::adopt(std::unique_ptr<char[]> block, std::size_t size) {
  Text t;
  t.data_ = block.get();
  t.size_ = size;
  t.owned_ = std::move(block);
  return t;
}

namespace {

// A string token: its content between the quotes, where the first escape or bad byte stands (the
// bytes before it decode to themselves), and how many bytes it decodes to.
struct StringToken {
  char* begin = nullptr;
  char* end = nullptr;
  char* firstRewrite = nullptr;  // none: the content is its own decoded form
  bool grows = false;            // a bad byte becomes U+FFFD, three bytes for one
  std::size_t decodedSize = 0;

  bool plain() const { return firstRewrite == nullptr; }
};

constexpr std::size_t kMaxQuotedNumber = 24;

// A number as diagnostics show it, cut short so that no large piece of input reaches a log line.
std::string shortNumber(std::string_view number) {
  if (number.size() <= kMaxQuotedNumber) return std::string(number);
  return std::string(number.substr(0, kMaxQuotedNumber)) + "...";
}

std::string_view typeName(detail::Kind kind) {
  return kind == detail::Kind::Int64 ? "int64" : "string";
}

char32_t fold(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
  if (cp == 0x017f) return 's';  // LATIN SMALL LETTER LONG S
  if (cp == 0x212a) return 'k';  // KELVIN SIGN
  return cp;
}

// Whether the (already checked) key content names `key`, comparing decoded code points.
bool keyMatches(const StringToken& token, std::string_view key, bool folded) {
  if (!folded && token.plain()) {
    return static_cast<std::size_t>(token.end - token.begin) == key.size() &&
           std::memcmp(token.begin, key.data(), key.size()) == 0;
  }
  const char* p = token.begin;
  std::size_t i = 0;
  while (p != token.end) {
    char32_t cp = static_cast<unsigned char>(*p);
    if (*p == '\\' || cp >= 0x80) {
      const syntax::Special s = syntax::readSpecial(p, token.end);
      cp = s.cp;
      p += s.size;
    } else {
      ++p;
    }
    if (i == key.size()) return false;
    char32_t want = static_cast<unsigned char>(key[i++]);
    if (folded) {
      cp = fold(cp);
      want = fold(want);
    }
    if (cp != want) return false;
  }
  return i == key.size();
}

std::optional<std::int64_t> parseInt64(std::string_view digits) {
  const bool negative = digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  if (!negative) return static_cast<std::int64_t>(value);
  // -value without overflow for the lowest int64.
  return value == 0 ? 0 : -static_cast<std::int64_t>(value - 1) - 1;
}

class Decoder {
 public:
  Decoder(std::span<char> input, std::string_view recordName,
          std::span<const detail::FieldInfo> fields, std::span<detail::Slot> slots)
      : p_(input.data()),
        end_(input.data() + input.size()),
        recordName_(recordName),
        fields_(fields),
        slots_(slots) {}

  Status run() {
    if (readTop()) {
      skipBlanks();
      if (p_ != end_) fail(invalidCharacter(*p_, Where::AfterTop));
    }
    // A syntax error anywhere outranks a type mismatch found before it.
    if (syntaxError_) return Failure{std::move(*syntaxError_)};
    if (mismatch_) return Failure{std::move(*mismatch_)};
    return Done{};
  }

 private:
  bool fail(std::string text) {
    syntaxError_ = std::move(text);
    return false;
  }
  bool failHere(Where where) {
    if (p_ == end_) return fail(std::string(kUnexpectedEnd));
    return fail(invalidCharacter(*p_, where));
  }
  void mismatch(std::string text) {
    if (!mismatch_) mismatch_ = std::move(text);
  }
  void mismatchField(std::string_view kind, const detail::FieldInfo& f) {
    if (mismatch_) return;
    std::string text = "cannot read ";
    text += kind;
    text += " into field \"";
    text += f.key;
    text += "\" of type ";
    text += typeName(f.kind);
    mismatch(std::move(text));
  }

  void skipBlanks() {
    while (p_ != end_ && isBlank(*p_)) ++p_;
  }

  bool readTop() {
    skipBlanks();
    if (p_ == end_) return fail(std::string(kUnexpectedEnd));
    if (*p_ == '{') return readRecord();
    if (*p_ == 'n') return readLiteral("null");
    const std::string_view kind = kindAt();
    if (kind.empty()) return failHere(Where::BeginValue);
    if (!skipValue(0)) return false;
    mismatch("cannot read " + std::string(kind) + " into " + std::string(recordName_));
    return true;
  }

  // The JSON kind of the value that starts at p_, empty when no value can start there.
  std::string_view kindAt() const {
    switch (*p_) {
      case '{':
        return "object";
      case '[':
        return "array";
      case '"':
        return "string";
      case 't':
      case 'f':
        return "bool";
      case 'n':
        return "null";
      default:
        return *p_ == '-' || isDigit(*p_) ? "number" : "";
    }
  }

  bool readRecord() {
    ++p_;
    skipBlanks();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      StringToken key;
      if (!readKeyAndColon(key)) return false;
      skipBlanks();
      const std::optional<std::size_t> index = matchField(key);
      if (index ? !readField(*index) : !skipValue(1)) return false;
      skipBlanks();
      if (p_ == end_) return fail(std::string(kUnexpectedEnd));
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return failHere(Where::AfterPair);
      ++p_;
    }
  }

  std::optional<std::size_t> matchField(const StringToken& key) const {
    for (bool folded : {false, true}) {
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (keyMatches(key, fields_[i].key, folded)) return i;
      }
    }
    return std::nullopt;
  }

  bool readField(std::size_t index) {
    const detail::FieldInfo& f = fields_[index];
    detail::Slot& slot = slots_[index];
    if (p_ == end_) return fail(std::string(kUnexpectedEnd));
    const char c = *p_;
    if (c == 'n') return readLiteral("null");
    if (c == '"') {
      StringToken token;
      if (!readString(token)) return false;
      if (f.kind == detail::Kind::Int64) {
        mismatchField("string", f);
      } else if (!mismatch_) {
        // Once the value has failed nothing of it is used: skip the copy.
        if (!decodeText(token, slot.text)) return false;
        slot.set = true;
      }
      return true;
    }
    if (c == '-' || isDigit(c)) {
      const char* start = p_;
      bool integral = true;
      if (!readNumber(integral)) return false;
      const std::string_view number(start, static_cast<std::size_t>(p_ - start));
      if (f.kind != detail::Kind::Int64) {
        mismatchField("number", f);
      } else if (!integral) {
        mismatch("cannot read number " + shortNumber(number) + " into field \"" +
                 std::string(f.key) + "\" of type int64");
      } else if (const std::optional<std::int64_t> n = parseInt64(number)) {
        slot.number = *n;
        slot.set = true;
      } else {
        mismatch("number " + shortNumber(number) + " out of range for field \"" +
                 std::string(f.key) + "\" of type int64");
      }
      return true;
    }
    const std::string_view kind = kindAt();
    if (kind.empty()) return failHere(Where::BeginValue);
    mismatchField(kind, f);
    return skipValue(1);
  }

  // Checks a string at p_ (the opening quote) and leaves p_ after its closing quote.
  bool readString(StringToken& token) {
    ++p_;
    token.begin = p_;
    for (;;) {
      const char* stop = syntax::findSpecial<true>(p_, end_);
      token.decodedSize += static_cast<std::size_t>(stop - p_);
      p_ += stop - p_;
      if (p_ == end_) return fail(std::string(kUnexpectedEnd));
      const char c = *p_;
      if (c == '"') {
        token.end = p_++;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return failHere(Where::InString);
      // Two-byte escapes are the common ones (some encoders escape every '/'): take them here.
      if (c == '\\' && end_ - p_ >= 2 && syntax::shortEscape(p_[1]) != 0) {
        if (token.plain()) token.firstRewrite = p_;
        ++token.decodedSize;
        p_ += 2;
        continue;
      }
      const syntax::Special s = syntax::readSpecial(p_, end_);
      if (s.size == 0) {
        p_ += s.at - p_;
        return failHere(s.where);
      }
      if (s.rewritten) {
        if (token.plain()) token.firstRewrite = p_;
        token.grows = token.grows || *p_ != '\\';
        token.decodedSize += syntax::utf8Size(s.cp);
      } else {
        token.decodedSize += s.size;
      }
      p_ += s.size;
    }
  }

  // Escapes never decode to more bytes than they take, so a string that has escapes but no bad
  // bytes is decoded where it lies: a large text stays in the input, whichever characters its
  // sender chose to escape. Only a string that grows gets a block of its own.
  bool decodeText(const StringToken& token, Text& out) {
    if (token.plain()) {
      out = Text::viewOf(token.begin, token.decodedSize);
      return true;
    }
    std::unique_ptr<char[]> block;
    char* o = token.firstRewrite;
    if (token.grows) {
      block.reset(new (std::nothrow) char[token.decodedSize]);
      if (!block) {
        return fail("out of memory for a string of " + std::to_string(token.decodedSize) +
                    " bytes");
      }
      const auto prefix = static_cast<std::size_t>(token.firstRewrite - token.begin);
      if (prefix != 0) std::memcpy(block.get(), token.begin, prefix);
      o = block.get() + prefix;
    }
    // In place, o never passes p: every step writes at most the bytes it has read.
    const char* p = token.firstRewrite;
    while (p != token.end) {
      const char* stop = syntax::findSpecial<true>(p, token.end);
      if (stop != p) {
        std::memmove(o, p, static_cast<std::size_t>(stop - p));
        o += stop - p;
        p = stop;
        if (p == token.end) break;
      }
      if (*p == '\\') {
        if (const char c = syntax::shortEscape(p[1])) {
          *o++ = c;
          p += 2;
          continue;
        }
      }
      const syntax::Special s = syntax::readSpecial(p, token.end);
      if (s.rewritten) {
        o += syntax::encodeUtf8(s.cp, o);
      } else {
        std::memmove(o, p, s.size);
        o += s.size;
      }
      p += s.size;
    }
    if (!block) {
      assert(static_cast<std::size_t>(o - token.begin) == token.decodedSize);
      out = Text::viewOf(token.begin, token.decodedSize);
      return true;
    }
    assert(static_cast<std::size_t>(o - block.get()) == token.decodedSize);
    out = Text::adopt(std::move(block), token.decodedSize);
    return true;
  }

  // Checks a number at p_ ('-' or a digit) and leaves p_ after it.
  bool readNumber(bool& integral) {
    if (*p_ == '-') ++p_;
    if (p_ == end_) return fail(std::string(kUnexpectedEnd));
    if (*p_ == '0') {
      ++p_;
    } else if (isDigit(*p_)) {
      while (++p_ != end_ && isDigit(*p_)) {
      }
    } else {
      return failHere(Where::InNumber);
    }
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return failHere(Where::AfterDot);
      while (++p_ != end_ && isDigit(*p_)) {
      }
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return failHere(Where::InExponent);
      while (++p_ != end_ && isDigit(*p_)) {
      }
    }
    return true;
  }

  // Checks `word` at p_, whose first byte is already known to match.
  bool readLiteral(std::string_view word) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      ++p_;
      if (p_ == end_) return fail(std::string(kUnexpectedEnd));
      if (*p_ != word[i]) return fail(invalidCharacter(*p_, Where::InLiteral, word, word[i]));
    }
    ++p_;
    return true;
  }

  // Checks one value of any kind at p_, nested `depth` containers deep, without recursion.
  bool skipValue(std::size_t depth) {
    const std::size_t base = depth;
    stack_.clear();
    for (;;) {
      // A value starts here.
      skipBlanks();
      if (p_ == end_) return fail(std::string(kUnexpectedEnd));
      const char c = *p_;
      if (c == '{' || c == '[') {
        if (depth == syntax::kMaxDepth) return fail(syntax::tooDeep());
        ++depth;
        const bool object = c == '{';
        stack_.push_back(object);
        ++p_;
        skipBlanks();
        if (p_ == end_ || *p_ != (object ? '}' : ']')) {
          if (object && !skipKeyAndColon()) return false;
          continue;
        }
        ++p_;
        --depth;
        stack_.pop_back();
      } else if (!skipScalar()) {
        return false;
      }
      // After a value: close containers until one takes a further element.
      for (;;) {
        if (depth == base) return true;
        skipBlanks();
        if (p_ == end_) return fail(std::string(kUnexpectedEnd));
        const bool object = stack_.back();
        if (*p_ == ',') {
          ++p_;
          if (object && !skipKeyAndColon()) return false;
          break;
        }
        if (*p_ != (object ? '}' : ']')) {
          return failHere(object ? Where::AfterPair : Where::AfterElement);
        }
        ++p_;
        --depth;
        stack_.pop_back();
      }
    }
  }

  bool readKeyAndColon(StringToken& key) {
    skipBlanks();
    if (p_ == end_ || *p_ != '"') return failHere(Where::BeginKey);
    if (!readString(key)) return false;
    skipBlanks();
    if (p_ == end_ || *p_ != ':') return failHere(Where::AfterKey);
    ++p_;
    return true;
  }

  bool skipKeyAndColon() {
    StringToken ignored;
    return readKeyAndColon(ignored);
  }

  bool skipScalar() {
    bool integral = true;
    switch (*p_) {
      case '"': {
        StringToken ignored;
        return readString(ignored);
      }
      case 't':
        return readLiteral("true");
      case 'f':
        return readLiteral("false");
      case 'n':
        return readLiteral("null");
      default:
        if (*p_ == '-' || isDigit(*p_)) return readNumber(integral);
        return failHere(Where::BeginValue);
    }
  }

  char* p_;
  char* const end_;
  std::string_view recordName_;
  std::span<const detail::FieldInfo> fields_;
  std::span<detail::Slot> slots_;
  std::vector<bool> stack_;  // open containers while skipping; true for an object
  std::optional<std::string> syntaxError_;
  std::optional<std::string> mismatch_;
};

}  // namespace

Status detail::decodeSlots(std::span<char> input, std::string_view recordName,
                           std::span<const FieldInfo> fields, std::span<Slot> slots) {
  return Decoder(input, recordName, fields, slots).run();
}

Result<std::size_t> firstValueEnd(std::string_view input) {
  FirstValueScanner scanner;
  scanner.feed(input);
  if (scanner.finish() != FirstValueScanner::Step::Done) return Failure{scanner.error()};
  return scanner.valueEnd();
}

}  // namespace tovarek::json
