#pragma once
// Finds where the first JSON value of a byte stream ends, fed chunk by chunk as the bytes arrive.
// It checks the syntax as it goes and stops at the value's last byte: whatever follows is never
// looked at, so trailing text or a second value is no error. The caller keeps the bytes; the
// record decoder then reads the value from them (see json.hpp).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovarek::json {

class FirstValueScanner {
 public:
  enum class Step : std::uint8_t {
    NeedMore,  // the value has not ended yet; feed more or call finish()
    Done,      // the first value ends at valueEnd()
    Failed,    // a syntax error, or the input ended early; see error()
  };

  // Takes the next bytes of the stream. Once Done or Failed, further bytes are ignored.
  Step feed(std::string_view bytes);
  // The stream has ended. Fails with "EOF" when nothing but white space came, and with
  // "unexpected EOF" when it ended inside the value; a number at the very end completes.
  Step finish();

  Step step() const { return step_; }
  // Offset, from the stream's first byte, just past the first value. Only when Done.
  std::size_t valueEnd() const { return valueEnd_; }
  // The diagnostic. Only when Failed.
  const std::string& error() const { return error_; }

 private:
  enum class State : std::uint8_t;

  Step scan(std::string_view bytes);
  Step fail(std::string text);
  Step endValue(std::size_t at);
  bool push(bool object);

  State state_{};
  Step step_ = Step::NeedMore;
  bool inKey_ = false;        // the open string is an object key
  bool seenValue_ = false;    // something other than white space has come
  std::uint8_t pending_ = 0;  // hex digits still due in \u, or literal bytes read so far
  std::string_view literal_;  // true, false or null while one is being read
  std::vector<bool> stack_;   // open containers, innermost last; true for an object
  std::size_t offset_ = 0;    // stream offset of the chunk being scanned
  std::size_t valueEnd_ = 0;
  std::string error_;
};

}  // namespace tovarek::json
