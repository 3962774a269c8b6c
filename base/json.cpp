#include "base/json.hpp"

#include <cassert>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "base/json_scanner.hpp"
#include "base/json_syntax.hpp"

namespace tovarek::json {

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
  std::uint64_t value = 0;
  // Up to 18 digits cannot pass the limit: only longer numbers need the check on every digit.
  if (digits.size() <= 18) {
    for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
  }
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  if (!negative) return static_cast<std::int64_t>(value);
  // -value without overflow for the lowest int64.
  return value == 0 ? 0 : -static_cast<std::int64_t>(value - 1) - 1;
}

std::string_view kindName(syntax::Kind kind) {
  switch (kind) {
    case syntax::Kind::Object:
      return "object";
    case syntax::Kind::Array:
      return "array";
    case syntax::Kind::String:
      return "string";
    case syntax::Kind::Number:
      return "number";
    case syntax::Kind::True:
    case syntax::Kind::False:
      break;
    case syntax::Kind::Null:
      return "null";
  }
  return "bool";
}

// Reads the record from what the scanner finds in the input, which it is fed as one piece: the
// scanner checks the syntax, this class looks at the tokens that fill fields. Values below the
// record's own members are only checked, never looked at.
class Decoder {
 public:
  Decoder(std::span<char> input, std::string_view recordName,
          std::span<const detail::FieldInfo> fields, std::span<detail::Slot> slots)
      : base_(input.data()),
        end_(input.data() + input.size()),
        recordName_(recordName),
        fields_(fields),
        slots_(slots) {}

  Status run() {
    syntax::Scanner scanner(syntax::Ending::Document);
    if (scanner.feed({base_, static_cast<std::size_t>(end_ - base_)}, *this) ==
        syntax::Step::NeedMore) {
      scanner.finish(*this);
    }
    // A syntax error anywhere outranks a type mismatch found before it.
    if (scanner.step() == syntax::Step::Failed) {
      return Failure{failure_ ? std::move(*failure_) : scanner.error()};
    }
    if (mismatch_) return Failure{std::move(*mismatch_)};
    return Done{};
  }

  // The scanner's sink (see json_scanner.hpp).

  void value(syntax::Kind kind, std::size_t depth) {
    role_ = Role::None;
    tracking_ = false;
    if (depth == 0) {
      if (kind == syntax::Kind::Object) {
        inRecord_ = true;
      } else if (kind != syntax::Kind::Null) {
        mismatch("cannot read " + std::string(kindName(kind)) + " into " +
                 std::string(recordName_));
      }
      return;
    }
    if (depth != 1 || !inRecord_ || !field_) return;
    const detail::FieldInfo& f = fields_[*field_];
    switch (kind) {
      case syntax::Kind::Null:
        return;
      case syntax::Kind::String:
        role_ = Role::Field;
        // Once the value has failed nothing of it is used: its text need not be followed.
        if (f.kind != detail::Kind::Int64 && !mismatch_) startToken();
        return;
      case syntax::Kind::Number:
        role_ = Role::Field;
        return;
      default:
        mismatchField(kindName(kind), f);
        return;
    }
  }

  void key(std::size_t depth) {
    role_ = Role::None;
    tracking_ = false;
    if (depth != 1 || !inRecord_) return;
    role_ = Role::Key;
    startToken();
  }

  const char* content(const char* p, const char* end) {
    if (!tracking_) return syntax::findSpecial<false>(p, end);
    for (;;) {
      const char* stop = syntax::findSpecial<true>(p, end);
      token_.decodedSize += static_cast<std::size_t>(stop - p);
      if (stop == end || static_cast<unsigned char>(*stop) < 0x80) return stop;
      const syntax::Special s = syntax::readSpecial(stop, end);
      if (s.rewritten) {
        if (token_.plain()) token_.firstRewrite = base_ + (stop - base_);
        token_.grows = true;
        token_.decodedSize += syntax::utf8Size(s.cp);
      } else {
        token_.decodedSize += s.size;
      }
      p = stop + s.size;
    }
  }

  void escape(std::size_t at, char c) {
    if (!tracking_) return;
    char* p = base_ + at;
    if (token_.plain()) token_.firstRewrite = p;
    if (c != 0) {
      ++token_.decodedSize;
      return;
    }
    if (at == pairedLow_) return;  // counted with the high half before it
    const syntax::Special s = syntax::readSpecial(p, end_);
    token_.decodedSize += syntax::utf8Size(s.cp);
    if (s.size == 12) pairedLow_ = at + 6;
  }

  bool string(std::size_t begin, std::size_t end) {
    token_.begin = base_ + begin;
    token_.end = base_ + end;
    tracking_ = false;
    if (role_ == Role::Key) {
      field_ = matchField(token_);
      return true;
    }
    if (role_ != Role::Field) return true;
    const detail::FieldInfo& f = fields_[*field_];
    if (f.kind == detail::Kind::Int64) {
      mismatchField("string", f);
    } else if (!mismatch_) {
      detail::Slot& slot = slots_[*field_];
      if (!decodeText(token_, slot.text)) return false;
      slot.set = true;
    }
    return true;
  }

  void number(std::size_t begin, std::size_t end, bool integral) {
    if (role_ != Role::Field) return;
    const detail::FieldInfo& f = fields_[*field_];
    detail::Slot& slot = slots_[*field_];
    const std::string_view number(base_ + begin, end - begin);
    if (f.kind != detail::Kind::Int64) {
      mismatchField("number", f);
    } else if (!integral) {
      mismatch("cannot read number " + shortNumber(number) + " into field \"" + std::string(f.key) +
               "\" of type int64");
    } else if (const std::optional<std::int64_t> n = parseInt64(number)) {
      slot.number = *n;
      slot.set = true;
    } else {
      mismatch("number " + shortNumber(number) + " out of range for field \"" + std::string(f.key) +
               "\" of type int64");
    }
  }

 private:
  // What the string or number being read is to the record.
  enum class Role : std::uint8_t { None, Key, Field };

  // The token's bounds are set when it ends.
  void startToken() {
    token_.firstRewrite = nullptr;
    token_.grows = false;
    token_.decodedSize = 0;
    tracking_ = true;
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

  std::optional<std::size_t> matchField(const StringToken& key) const {
    for (bool folded : {false, true}) {
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (keyMatches(key, fields_[i].key, folded)) return i;
      }
    }
    return std::nullopt;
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
        failure_ = "out of memory for a string of " + std::to_string(token.decodedSize) + " bytes";
        return false;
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

  char* const base_;
  char* const end_;
  std::string_view recordName_;
  std::span<const detail::FieldInfo> fields_;
  std::span<detail::Slot> slots_;
  bool inRecord_ = false;             // the input's value is an object: its members are fields
  std::optional<std::size_t> field_;  // the field the last member key named
  Role role_ = Role::None;
  bool tracking_ = false;  // token_ follows the open string
  StringToken token_;
  std::size_t pairedLow_ = std::size_t(-1);  // a low surrogate escape counted with its high half
  std::optional<std::string> failure_;       // the decoder's own fault, which stops the scan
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
