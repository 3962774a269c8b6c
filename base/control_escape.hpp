#pragma once
// Text from outside (a peer's close reason, a proxy's reason phrase, a system message quoting its
// input, an address) made safe for one log line on a terminal or for a reply: it can neither
// start a line of its own, nor reach the terminal as an escape sequence, nor make a viewer break
// or reorder the line, nor make a line of megabytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace tovarek {

// `text` with every C0 control byte (0x00-0x1F) and DEL (0x7F) written as \xhh, every C1 control
// in its UTF-8 form (U+0080-U+009F, bytes C2 80 to C2 9F) written as \u00hh, and the line and
// paragraph separators and direction marks (U+200E, U+200F, U+2028-U+202E, U+2066-U+2069)
// written as \uhhhh, in lower-case hex. A terminal takes U+009B as CSI just as it takes ESC [;
// viewers break lines at U+2028 and reorder text at the direction marks. Everything else, valid
// UTF-8 or not, stays as it is.
std::string escapeControlBytes(std::string_view text);

// Outside texts longer than this are cut where they enter a log line or a reply. An address or a
// reason of any use is far shorter; the cut keeps a line of one event near a KiB.
inline constexpr std::size_t kOutsideTextLimit = 1024;

// `text` escaped as escapeControlBytes does and, when longer than `limit` bytes, cut in the
// middle: its first and last bytes stay (the cause of a failure comes last), and the middle
// becomes "...[N bytes left out]...". A cut never splits a UTF-8 sequence.
std::string outsideText(std::string_view text, std::size_t limit = kOutsideTextLimit);

// For a line that must be written when no memory can be had: escapes `text` into `out` as
// escapeControlBytes does, as far as it fits whole, and returns the bytes written.
std::size_t escapeControlBytesInto(std::string_view text, char* out, std::size_t room);

}  // namespace tovarek
