#include "base/json_scanner.hpp"

namespace tovarek::json::syntax {

Step Scanner::fail(std::string text) {
  step_ = Step::Failed;
  error_ = std::move(text);
  return step_;
}

Step Scanner::failEnd() {
  if (ending_ == Ending::Document) return fail("unexpected end of JSON input");
  return fail(seenValue_ ? "unexpected EOF" : "EOF");
}

Step Scanner::endValue(std::size_t at) {
  if (!stack_.empty()) {
    state_ = State::AfterValue;
    return step_;
  }
  valueEnd_ = at;
  if (ending_ == Ending::Document) {
    state_ = State::AfterTop;
    return step_;
  }
  step_ = Step::Done;
  return step_;
}

bool Scanner::push(bool object) {
  if (stack_.size() == kMaxDepth) {
    fail(tooDeep());
    return false;
  }
  stack_.push_back(object);
  return true;
}

}  // namespace tovarek::json::syntax
