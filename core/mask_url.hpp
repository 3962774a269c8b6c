#pragma once
// The back-end URL as the start-up line shows it: long path segments and query values, which may
// be keys, shortened to their first 4 bytes and a mask, and any password masked whole.

#include <string>
#include <string_view>

namespace tovarek::core {

// Segments of the decoded path, values of the query, query items without '=' (bare tokens) and
// the fragment, each of 8 bytes or more, keep their first 4 bytes followed by "****" (written
// escaped, "%2A%2A%2A%2A"); a non-empty password becomes "****". Where a password may hold an
// unescaped '/', '?' or '#' (an '@' after the host, see unclearUserInfo), everything from the
// "//" to the last '@' becomes "****". A path left alone is written as configured when that is a
// valid escaping; scheme in lower case; host, port, query keys and short values unchanged. A text
// that does not parse comes back with the same parts masked as well as its raw form allows.
std::string maskURL(std::string_view url);

}  // namespace tovarek::core
