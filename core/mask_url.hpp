#pragma once
// The back-end URL as the start-up line shows it: long path segments and query values, which may
// be keys, shortened to their first 4 bytes and a mask, and any password masked whole.

#include <string>
#include <string_view>

namespace tovarek {

// Segments of the decoded path and values of the query of 8 bytes or more keep their first 4
// bytes followed by "****" (written escaped, "%2A%2A%2A%2A"); a non-empty password becomes
// "****". A path left alone is written as configured when that is a valid escaping; scheme in
// lower case; host, port, query keys, short values and fragment unchanged. A text that does not
// parse comes back with the same parts masked as well as its raw form allows.
std::string maskURL(std::string_view url);

}  // namespace tovarek
