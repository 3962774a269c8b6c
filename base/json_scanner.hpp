#pragma once
// The one reader of the JSON grammar (RFC 8259): a resumable state machine, fed the input in
// pieces of any size, that checks the syntax and tells a sink what it found. Both the record
// decoder and the first-value scanner are sinks of it, so what a number, a string, a literal or a
// nesting is, and how every syntax error is worded, is decided here only.
//
// Offsets are counted from the stream's first byte. A sink that needs the bytes of a token (the
// record decoder) keeps the whole input and feeds it as one piece; the first-value scanner needs
// none of them and takes the stream as it comes.
//
// A sink provides:
//   void value(Kind kind, std::size_t depth);   a value starts inside `depth` open containers
//   void key(std::size_t depth);                an object key starts, its object `depth` deep
//   const char* content(const char* p, const char* end);
//       skips plain string content in [p, end): returns the first '"', '\\' or control byte, or
//       `end`; bytes of 0x80 and above are content (the sink may look at them on the way)
//   void escape(std::size_t at, char c);        a well-formed escape starts at `at`; c is the
//       byte a two-byte escape stands for, 0 for a \u escape
//   bool string(std::size_t begin, std::size_t end);  a string's content [begin, end) ended;
//       false stops the scan as failed, with the sink's own diagnostic and an empty error()
//   void number(std::size_t begin, std::size_t end, bool integral);  a number ended

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/hex_digit.hpp"
#include "base/json_syntax.hpp"

namespace tovarek::json::syntax {

enum class Kind : std::uint8_t { Object, Array, String, Number, True, False, Null };

// How the input ends, and how running out of it is worded.
enum class Ending : std::uint8_t {
  // Exactly one value with nothing but blanks, tabs, CR and LF around it: input that ends early is
  // "unexpected end of JSON input", a byte after the value an invalid character.
  Document,
  // The first value of a stream; the scan stops at its last byte and never looks further. Input
  // that ends early is "EOF" when only white space came, else "unexpected EOF".
  FirstValue,
};

enum class Step : std::uint8_t {
  NeedMore,  // the value has not ended yet (or, for a document, the input may go on)
  Done,      // the value ends at valueEnd()
  Failed,    // a syntax error, the input ended early, or the sink stopped the scan
};

class Scanner {
 public:
  explicit Scanner(Ending ending) : ending_(ending) {}

  // Takes the next bytes. Once Done (for the first value) or Failed, further bytes are ignored.
  template <class Sink>
  Step feed(std::string_view bytes, Sink& sink);
  // The input has ended. A number at the very end completes.
  template <class Sink>
  Step finish(Sink& sink);

  Step step() const { return step_; }
  // Offset just past the value. Only when Done.
  std::size_t valueEnd() const { return valueEnd_; }
  // The diagnostic. Only when Failed, and empty when the sink stopped the scan.
  const std::string& error() const { return error_; }

 private:
  enum class State : std::uint8_t {
    Value,         // a value must start here
    ValueOrClose,  // just after '[': a value or ']'
    KeyOrClose,    // just after '{': a key or '}'
    Key,           // after ',' in an object
    Colon,         // after a key
    AfterValue,    // after a value inside a container: ',' or the closing bracket
    AfterTop,      // after a whole document: white space only
    String,
    Escape,
    Hex,
    Minus,
    Zero,
    Int,
    Dot,
    Frac,
    Exp,
    ExpSign,
    ExpDigits,
    Literal,
  };

  // The open containers, innermost last, one bit each (set for an object). A scanner is made for
  // every message, and messages are mostly small: the first levels live in the scanner itself,
  // and only a deeper document takes memory for the rest, a block for the whole depth limit.
  class Nesting {
   public:
    std::size_t depth() const { return depth_; }
    bool empty() const { return depth_ == 0; }
    bool innermostIsObject() const {
      const std::size_t at = depth_ - 1;
      return (word(at / 64) >> (at % 64)) & 1u;
    }
    // False when the document is already as deep as allowed.
    bool push(bool object) {
      if (depth_ == kMaxDepth) return false;
      const std::size_t at = depth_++;
      std::uint64_t& w = word(at / 64);
      const std::uint64_t bit = std::uint64_t{1} << (at % 64);
      w = object ? w | bit : w & ~bit;
      return true;
    }
    void pop() { --depth_; }

   private:
    static constexpr std::size_t kNearWords = 4;  // 256 levels without memory of their own
    static constexpr std::size_t kFarWords = (kMaxDepth + 63) / 64 - kNearWords;

    std::uint64_t word(std::size_t i) const {
      return i < kNearWords ? near_[i] : far_[i - kNearWords];
    }
    std::uint64_t& word(std::size_t i) {
      if (i < kNearWords) return near_[i];
      if (!far_) far_ = std::make_unique<std::uint64_t[]>(kFarWords);
      return far_[i - kNearWords];
    }

    std::size_t depth_ = 0;
    std::array<std::uint64_t, kNearWords> near_{};
    std::unique_ptr<std::uint64_t[]> far_;
  };

  Step fail(std::string text);
  Step failEnd();
  Step failTooDeep();
  // The value that ended at `at` was a container's element, or the whole input's value.
  Step endValue(std::size_t at) {
    if (!stack_.empty()) {
      state_ = State::AfterValue;
    } else {
      valueEnd_ = at;
      if (ending_ == Ending::Document) {
        state_ = State::AfterTop;
      } else {
        step_ = Step::Done;
      }
    }
    return step_;
  }
  bool push(bool object) {
    if (stack_.push(object)) return true;
    failTooDeep();
    return false;
  }
  template <class Sink>
  bool endNumber(std::size_t at, Sink& sink);
  template <class Sink>
  void startKey(std::size_t at, Sink& sink) {
    sink.key(stack_.depth());
    inKey_ = true;
    tokenBegin_ = at;
    state_ = State::String;
  }

  Ending ending_;
  State state_ = State::Value;
  Step step_ = Step::NeedMore;
  bool inKey_ = false;        // the open string is an object key
  bool seenValue_ = false;    // something other than white space has come
  bool integral_ = true;      // the open number has neither fraction nor exponent
  std::uint8_t pending_ = 0;  // hex digits still due in \u, or literal bytes read so far
  std::string_view literal_;  // true, false or null while one is being read
  Nesting stack_;
  std::size_t offset_ = 0;      // stream offset of the piece being scanned
  std::size_t tokenBegin_ = 0;  // where the open string's content, number or escape began
  std::size_t escapeAt_ = 0;
  std::size_t valueEnd_ = 0;
  std::string error_;
};

template <class Sink>
bool Scanner::endNumber(std::size_t at, Sink& sink) {
  sink.number(tokenBegin_, at, integral_);
  return endValue(at) == Step::NeedMore;
}

template <class Sink>
Step Scanner::finish(Sink& sink) {
  if (step_ != Step::NeedMore) return step_;
  switch (state_) {
    case State::Zero:
    case State::Int:
    case State::Frac:
    case State::ExpDigits:
      // Only a number needs the byte after it to end; at the end of input it is complete.
      if (stack_.empty()) {
        endNumber(offset_, sink);
        if (step_ != Step::NeedMore) return step_;
        step_ = Step::Done;
        return step_;
      }
      break;
    case State::AfterTop:
      step_ = Step::Done;
      return step_;
    default:
      break;
  }
  return failEnd();
}

template <class Sink>
Step Scanner::feed(std::string_view bytes, Sink& sink) {
  if (step_ != Step::NeedMore || bytes.empty()) return step_;
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  const char* p = begin;
  const auto offsetOf = [&](const char* q) {
    return offset_ + static_cast<std::size_t>(q - begin);
  };
  while (p != end) {
    // Strings are most of any message, and their content is taken in runs: they come first.
    if (state_ == State::String) {
      p = sink.content(p, end);
      // The common escapes, whole in this piece, are taken at once; anything else byte by byte.
      while (end - p >= 2 && *p == '\\') {
        const char e = shortEscape(p[1]);
        if (e == 0) break;
        sink.escape(offsetOf(p), e);
        p = sink.content(p + 2, end);
      }
      if (p == end) break;
      if (*p == '"') {
        if (!sink.string(tokenBegin_, offsetOf(p))) {
          step_ = Step::Failed;
          return step_;
        }
        ++p;
        if (!inKey_) {
          if (endValue(offsetOf(p)) != Step::NeedMore) return step_;
        } else if (p != end && *p == ':') {
          // The colon mostly follows the key at once.
          state_ = State::Value;
          ++p;
        } else {
          state_ = State::Colon;
        }
        continue;
      }
      if (*p != '\\') return fail(invalidCharacter(*p, Where::InString));
      escapeAt_ = offsetOf(p);
      state_ = State::Escape;
      ++p;
      continue;
    }
    char c = *p;
    switch (state_) {
      case State::Value:
      case State::ValueOrClose:
        if (isBlank(c)) break;
        seenValue_ = true;
        if (c == ']' && state_ == State::ValueOrClose) {
          stack_.pop();
          ++p;
          if (endValue(offsetOf(p)) != Step::NeedMore) return step_;
          continue;
        }
        switch (c) {
          case '{':
            sink.value(Kind::Object, stack_.depth());
            if (!push(true)) return step_;
            state_ = State::KeyOrClose;
            break;
          case '[':
            sink.value(Kind::Array, stack_.depth());
            if (!push(false)) return step_;
            state_ = State::ValueOrClose;
            break;
          case '"':
            sink.value(Kind::String, stack_.depth());
            inKey_ = false;
            tokenBegin_ = offsetOf(p + 1);
            state_ = State::String;
            break;
          case 't':
          case 'f':
          case 'n':
            sink.value(c == 't' ? Kind::True : c == 'f' ? Kind::False : Kind::Null, stack_.depth());
            literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
            pending_ = 1;
            state_ = State::Literal;
            break;
          default:
            if (c != '-' && !isDigit(c)) return fail(invalidCharacter(c, Where::BeginValue));
            sink.value(Kind::Number, stack_.depth());
            tokenBegin_ = offsetOf(p);
            integral_ = true;
            state_ = c == '-' ? State::Minus : c == '0' ? State::Zero : State::Int;
            break;
        }
        break;
      case State::KeyOrClose:
      case State::Key:
        if (isBlank(c)) break;
        if (c == '}' && state_ == State::KeyOrClose) {
          stack_.pop();
          ++p;
          if (endValue(offsetOf(p)) != Step::NeedMore) return step_;
          continue;
        }
        if (c != '"') return fail(invalidCharacter(c, Where::BeginKey));
        startKey(offsetOf(p + 1), sink);
        break;
      case State::Colon:
        if (isBlank(c)) break;
        if (c != ':') return fail(invalidCharacter(c, Where::AfterKey));
        state_ = State::Value;
        break;
      case State::AfterValue: {
        if (isBlank(c)) break;
        const bool object = stack_.innermostIsObject();
        if (c == ',') {
          state_ = object ? State::Key : State::Value;
          // The next key mostly follows the comma at once.
          if (object && end - p >= 2 && p[1] == '"') {
            startKey(offsetOf(p + 2), sink);
            p += 2;
            continue;
          }
          break;
        }
        if (c != (object ? '}' : ']')) {
          return fail(invalidCharacter(c, object ? Where::AfterPair : Where::AfterElement));
        }
        stack_.pop();
        ++p;
        if (endValue(offsetOf(p)) != Step::NeedMore) return step_;
        continue;
      }
      case State::AfterTop:
        if (isBlank(c)) break;
        return fail(invalidCharacter(c, Where::AfterTop));
      case State::String:  // taken above
        break;
      case State::Escape:
        if (const char e = shortEscape(c); e != 0) {
          sink.escape(escapeAt_, e);
          state_ = State::String;
        } else if (c == 'u') {
          pending_ = 4;
          state_ = State::Hex;
        } else {
          return fail(invalidCharacter(c, Where::InEscape));
        }
        break;
      case State::Hex:
        if (hexDigitValue(c) < 0) return fail(invalidCharacter(c, Where::InHexEscape));
        if (--pending_ == 0) {
          sink.escape(escapeAt_, 0);
          state_ = State::String;
        }
        break;
      case State::Minus:
        if (c == '0') {
          state_ = State::Zero;
        } else if (c >= '1' && c <= '9') {
          state_ = State::Int;
        } else {
          return fail(invalidCharacter(c, Where::InNumber));
        }
        break;
      case State::Int:
      case State::Frac:
      case State::ExpDigits:
        if (isDigit(c)) {
          while (++p != end && isDigit(*p)) {
          }
          if (p == end) continue;
          c = *p;
        }
        [[fallthrough]];
      case State::Zero:
        if (c == '.' && (state_ == State::Zero || state_ == State::Int)) {
          integral_ = false;
          state_ = State::Dot;
        } else if ((c == 'e' || c == 'E') && state_ != State::ExpDigits) {
          integral_ = false;
          state_ = State::Exp;
        } else {
          // The byte after a number is not part of it: leave it for the container, or unread.
          if (!endNumber(offsetOf(p), sink)) return step_;
          continue;
        }
        break;
      case State::Dot:
        if (!isDigit(c)) return fail(invalidCharacter(c, Where::AfterDot));
        state_ = State::Frac;
        break;
      case State::Exp:
        if (c == '+' || c == '-') {
          state_ = State::ExpSign;
          break;
        }
        [[fallthrough]];
      case State::ExpSign:
        if (!isDigit(c)) return fail(invalidCharacter(c, Where::InExponent));
        state_ = State::ExpDigits;
        break;
      case State::Literal:
        if (c != literal_[pending_]) {
          return fail(invalidCharacter(c, Where::InLiteral, literal_, literal_[pending_]));
        }
        ++p;
        if (++pending_ == literal_.size()) {
          if (endValue(offsetOf(p)) != Step::NeedMore) return step_;
        }
        continue;
    }
    ++p;
  }
  offset_ += bytes.size();
  return step_;
}

}  // namespace tovarek::json::syntax
