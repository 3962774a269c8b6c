#pragma once
// Text from outside (a peer's close reason, a proxy's reason phrase, a system message quoting its
// input, an address) made safe for one log line on a terminal: it can neither start a line of its
// own nor reach the terminal as an escape sequence.

#include <string>
#include <string_view>

namespace tovarek {

// `text` with every C0 control byte (0x00-0x1F) and DEL (0x7F) written as \xhh, and every C1
// control in its UTF-8 form (U+0080-U+009F, bytes C2 80 to C2 9F) written as \u00hh, in lower-case
// hex. A terminal takes U+009B as CSI just as it takes ESC [. Everything else, valid UTF-8 or not,
// stays as it is.
std::string escapeControlBytes(std::string_view text);

}  // namespace tovarek
