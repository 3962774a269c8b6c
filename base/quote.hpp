#pragma once
// Values quoted the way our messages show them: `invalid value "09" for flag -http: parse error`,
// `parse "ws://h/%zz": invalid URL escape "%zz"`. What the user typed stays readable; anything
// that would not print (control bytes, broken UTF-8, invisible characters) shows as an escape.

#include <string>
#include <string_view>

namespace tovarek {

// `text` in double quotes. A double quote and a backslash get a backslash in front; \a \b \f \n
// \r \t \v stand for themselves; other bytes below 0x20, 0x7F and every byte of an invalid UTF-8
// sequence become \xhh; other characters that do not print become \uhhhh or \Uhhhhhhhh.
std::string quote(std::string_view text);

// Whether the code point prints: letters, marks, numbers, punctuation, symbols and the ASCII
// blank. Control, format, separator (other than U+0020), private-use and non-characters do not.
bool isPrintable(char32_t c);

}  // namespace tovarek
