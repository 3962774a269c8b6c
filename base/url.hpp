#pragma once
// URLs (RFC 3986): parsing into parts, percent-escaping, and writing back out.
//
//   scheme:opaque?query#fragment
//   scheme://user:password@host:port/path?query#fragment
//
// The scheme is lower-cased; the path, user information and fragment are held decoded, with the
// escaped form as given kept where it differs from the standard one, so that writing the URL out
// gives back what was configured. The query is held raw (it is the query's owner who decides how
// to split and decode it). A failure text never holds a password, and never a long path segment
// or query value in full either: URLs of ours carry tokens there (see mask_url.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace tovarek {

struct UserInfo {
  std::string username;  // decoded
  std::string password;  // decoded; meaningful only with hasPassword
  bool hasPassword = false;

  // "user" or "user:password", each escaped.
  std::string string() const;
};

struct URL {
  std::string scheme;  // lower case, without ':'
  std::string opaque;  // the escaped rest of "scheme:rest" when rest does not start with '/'
  std::optional<UserInfo> user;  // present whenever the authority holds an '@'
  std::string host;              // "host" or "host:port", decoded; IPv6 in brackets
  std::string path;              // decoded
  std::string rawPath;           // the path as given, when that differs from escape(path)
  bool omitHost = false;         // "scheme:/path", written without "//"
  bool hasQuery = false;         // a '?' was present, even with nothing after it
  std::string rawQuery;          // as given, without the '?'
  std::string fragment;          // decoded, without the '#'
  std::string rawFragment;       // the fragment as given, when that differs from its escaping

  // The host without its port, and without the brackets of an IPv6 literal.
  std::string hostname() const;
  // The digits after the host's last ':', or empty text.
  std::string port() const;
  // The path in escaped form: as given when that is a valid escaping of `path`, else the
  // standard escaping.
  std::string escapedPath() const;
  std::string escapedFragment() const;
  // What goes on an HTTP request line: the escaped path ("/" when empty), or the opaque part,
  // then "?" and the query whenever a '?' was present. Never the fragment.
  std::string requestURI() const;
  // The whole URL written out. Parsing the result gives the same URL again.
  std::string string() const;
};

// Failure texts: `parse "<url>": <cause>`, with the URL masked as written (mask_url.hpp). When the
// text has unclear user information, the cause quotes none of the input either; a port that is
// not all digits it never quotes.
Result<URL> parseURL(std::string_view text);

// Escaping for one query key or value: blanks become '+', everything but letters, digits and
// "-_.~" is %-escaped. Unescaping turns '+' into a blank.
std::string queryEscape(std::string_view s);
Result<std::string> queryUnescape(std::string_view s);

// Escaping for one path segment: like the path, but '/', ';' and ',' are escaped too.
std::string pathEscape(std::string_view s);
Result<std::string> pathUnescape(std::string_view s);

// Splits "host:port", "[v6]:port" or "[v6%zone]:port" into host (without brackets) and port.
// Failure texts: "address <hostport>: missing port in address" and the like.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

// The length of the "scheme:" at the front of the text; 0 when it has none.
std::size_t schemePrefixSize(std::string_view text);

// Where the text of a URL may hold user information that no parser can delimit. People paste
// passwords as they are, and a '/', '?' or '#' in a user name or password ends the authority
// early: "http://alice:S3cr?etPass@proxy:3128" reads as host "alice", port "S3cr", and the '@'
// that really ended the user information stands in the query. So when the text has "//" after
// its scheme (or at its start) and an '@' after the end of the authority so found, this is the
// byte range [first, second) from after the "//" up to the last '@', which no text derived from
// the URL may show. Otherwise nothing.
std::optional<std::pair<std::size_t, std::size_t>> unclearUserInfo(std::string_view text);

}  // namespace tovarek
