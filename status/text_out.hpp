#pragma once
// Outside text (printer addresses, failure texts, the back-end URL) written into the status
// replies so that it can only ever be text there: as a JSON string, and as HTML text or an
// attribute value. A byte that is not part of valid UTF-8 becomes U+FFFD, so the reply is valid
// UTF-8 whatever the text held.

#include <string>
#include <string_view>

namespace tovarek::status {

// Appends `text` as a JSON string, quotes included: '"' and '\' escaped, control characters
// (U+0000-U+001F, U+007F-U+009F) and the line and paragraph separators as \u escapes.
void appendJsonString(std::string& out, std::string_view text);

// Appends `text` for HTML text or a quoted attribute value: & < > " ' as character references.
void appendHtmlText(std::string& out, std::string_view text);

}  // namespace tovarek::status
