#pragma once
// Finds where the first JSON value of a byte stream ends, fed chunk by chunk as the bytes arrive.
// It checks the syntax as it goes and stops at the value's last byte: whatever follows is never
// looked at, so trailing text or a second value is no error. The caller keeps the bytes; the
// record decoder then reads the value from them (see json.hpp).

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json_scanner.hpp"

namespace tovarek::json {

class FirstValueScanner {
 public:
  using Step = syntax::Step;

  // Takes the next bytes of the stream. Once Done or Failed, further bytes are ignored.
  Step feed(std::string_view bytes);
  // The stream has ended. Fails with "EOF" when nothing but white space came, and with
  // "unexpected EOF" when it ended inside the value; a number at the very end completes.
  Step finish();

  Step step() const { return scanner_.step(); }
  // Offset, from the stream's first byte, just past the first value. Only when Done.
  std::size_t valueEnd() const { return scanner_.valueEnd(); }
  // The diagnostic. Only when Failed.
  const std::string& error() const { return scanner_.error(); }

 private:
  syntax::Scanner scanner_{syntax::Ending::FirstValue};
};

}  // namespace tovarek::json
