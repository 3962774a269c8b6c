#pragma once
// Windows only: text between our UTF-8 and the UTF-16 of the system's wide calls, and the
// system's own messages. The narrow calls would use the local code page, not UTF-8.

#include <string>
#include <string_view>

namespace tovarek::platform {

// Broken sequences are replaced, not refused; empty text stays empty.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's message for an error code, in UTF-8 whatever the console's code page (the log is
// UTF-8). It goes inside a sentence of ours: no line break, no full stop of its own. "error
// <code>" when the system has no words for it.
std::string systemMessage(unsigned long code);

}  // namespace tovarek::platform
