/*
 * Turns a scan Failed for good, since feed() and finish() act only while the step is NeedMore.
 */
#include "base/json_scanner.hpp"

namespace tovarek::json::syntax {

Step Scanner::fail(std::string text) {
  step_ = Step::Failed;
  error_ = std::move(text);
  return step_;
}

Step Scanner::failEnd() {
  if (ending_ == Ending::Document) return fail("unexpected end of JSON input");
  // Input `[1` gives "unexpected EOF"; blanks alone leave seenValue_ false and give "EOF".
  return fail(seenValue_ ? "unexpected EOF" : "EOF");
}

Step Scanner::failTooDeep() { return fail(tooDeep()); }

}  // namespace tovarek::json::syntax
