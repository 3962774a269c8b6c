#include "base/json_stream.hpp"

#include "base/hex_digit.hpp"
#include "base/json_syntax.hpp"

namespace tovarek::json {

using syntax::invalidCharacter;
using syntax::isBlank;
using syntax::isDigit;
using syntax::Where;

enum class FirstValueScanner::State : std::uint8_t {
  Value,         // a value must start here
  ValueOrClose,  // just after '[': a value or ']'
  KeyOrClose,    // just after '{': a key or '}'
  Key,           // after ',' in an object
  Colon,         // after a key
  AfterValue,    // after a value inside a container: ',' or the closing bracket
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

FirstValueScanner::Step FirstValueScanner::feed(std::string_view bytes) {
  if (step_ != Step::NeedMore || bytes.empty()) return step_;
  return scan(bytes);
}

FirstValueScanner::Step FirstValueScanner::finish() {
  if (step_ != Step::NeedMore) return step_;
  switch (state_) {
    case State::Zero:
    case State::Int:
    case State::Frac:
    case State::ExpDigits:
      // Only a number needs the byte after it to end; at the end of input it is complete.
      if (stack_.empty()) return endValue(offset_);
      break;
    default:
      break;
  }
  return fail(seenValue_ ? "unexpected EOF" : "EOF");
}

FirstValueScanner::Step FirstValueScanner::fail(std::string text) {
  step_ = Step::Failed;
  error_ = std::move(text);
  return step_;
}

FirstValueScanner::Step FirstValueScanner::endValue(std::size_t at) {
  if (stack_.empty()) {
    step_ = Step::Done;
    valueEnd_ = at;
    return step_;
  }
  state_ = State::AfterValue;
  return step_;
}

bool FirstValueScanner::push(bool object) {
  if (stack_.size() == syntax::kMaxDepth) {
    fail(syntax::tooDeep());
    return false;
  }
  stack_.push_back(object);
  return true;
}

FirstValueScanner::Step FirstValueScanner::scan(std::string_view bytes) {
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  const char* p = begin;
  const auto offsetOf = [&](const char* q) {
    return offset_ + static_cast<std::size_t>(q - begin);
  };
  while (p != end) {
    const char c = *p;
    switch (state_) {
      case State::Value:
      case State::ValueOrClose:
        if (isBlank(c)) break;
        seenValue_ = true;
        if (c == ']' && state_ == State::ValueOrClose) {
          stack_.pop_back();
          ++p;
          if (endValue(offsetOf(p)) == Step::Done) return step_;
          continue;
        }
        switch (c) {
          case '{':
            if (!push(true)) return step_;
            state_ = State::KeyOrClose;
            break;
          case '[':
            if (!push(false)) return step_;
            state_ = State::ValueOrClose;
            break;
          case '"':
            inKey_ = false;
            state_ = State::String;
            break;
          case '-':
            state_ = State::Minus;
            break;
          case '0':
            state_ = State::Zero;
            break;
          case 't':
          case 'f':
          case 'n':
            literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
            pending_ = 1;
            state_ = State::Literal;
            break;
          default:
            if (c >= '1' && c <= '9') {
              state_ = State::Int;
              break;
            }
            return fail(invalidCharacter(c, Where::BeginValue));
        }
        break;
      case State::KeyOrClose:
      case State::Key:
        if (isBlank(c)) break;
        if (c == '}' && state_ == State::KeyOrClose) {
          stack_.pop_back();
          ++p;
          if (endValue(offsetOf(p)) == Step::Done) return step_;
          continue;
        }
        if (c != '"') return fail(invalidCharacter(c, Where::BeginKey));
        inKey_ = true;
        state_ = State::String;
        break;
      case State::Colon:
        if (isBlank(c)) break;
        if (c != ':') return fail(invalidCharacter(c, Where::AfterKey));
        state_ = State::Value;
        break;
      case State::AfterValue: {
        if (isBlank(c)) break;
        const bool object = stack_.back();
        if (c == ',') {
          state_ = object ? State::Key : State::Value;
          break;
        }
        if (c != (object ? '}' : ']')) {
          return fail(invalidCharacter(c, object ? Where::AfterPair : Where::AfterElement));
        }
        stack_.pop_back();
        ++p;
        if (endValue(offsetOf(p)) == Step::Done) return step_;
        continue;
      }
      case State::String:
        p = syntax::findSpecial<false>(p, end);
        if (p == end) continue;
        if (*p == '"') {
          ++p;
          if (inKey_) {
            state_ = State::Colon;
          } else {
            if (endValue(offsetOf(p)) == Step::Done) return step_;
          }
          continue;
        }
        if (*p != '\\') return fail(invalidCharacter(*p, Where::InString));
        state_ = State::Escape;
        break;
      case State::Escape:
        if (syntax::shortEscape(c) != 0) {
          state_ = State::String;
        } else if (c == 'u') {
          pending_ = 4;
          state_ = State::Hex;
        } else {
          return fail(invalidCharacter(c, Where::InEscape));
        }
        break;
      case State::Hex:
        if (hexDigitValue(c) < 0) {
          return fail(invalidCharacter(c, Where::InHexEscape));
        }
        if (--pending_ == 0) state_ = State::String;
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
          continue;
        }
        [[fallthrough]];
      case State::Zero:
        if (c == '.' && (state_ == State::Zero || state_ == State::Int)) {
          state_ = State::Dot;
        } else if ((c == 'e' || c == 'E') && state_ != State::ExpDigits) {
          state_ = State::Exp;
        } else {
          // The byte after a number is not part of it: leave it for the container, or unread.
          if (endValue(offsetOf(p)) == Step::Done) return step_;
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
          if (endValue(offsetOf(p)) == Step::Done) return step_;
        }
        continue;
    }
    ++p;
  }
  offset_ += bytes.size();
  return step_;
}

}  // namespace tovarek::json
