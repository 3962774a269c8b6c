#pragma once
// URLs whose user information was pasted as it is: passwords holding the characters that end an
// authority early ('/', '?', '#'), '@', ':', '%' and blanks, behind user names that may hold them
// too, under every kind of scheme. Whatever a URL like these turns into, a parse error, a masked
// start line or a proxy failure, no piece of its password may show.

#include <string>
#include <string_view>
#include <vector>

namespace tovarek::hostile {

struct URLCase {
  std::string text;
  std::string head;      // scheme and "//", or nothing
  std::string userInfo;  // "user:password" as written
  std::string user;
  std::string password;
  std::string host;  // host and port as written
};

// Every password is made of runs that appear nowhere else ("Sx9q", "Kw7z", "Jm4v", "9731").
inline std::vector<URLCase> urls(bool withoutScheme) {
  std::vector<std::string> heads{"http://", "socks5://", "HTTPS://", "ws://",
                                 "wss://",  "ftp://",    "//"};
  if (withoutScheme) heads.push_back("");
  const char* users[] = {"alice", "", "al?ice", "al/ice"};
  const char* passwords[] = {
      "Sx9q?Kw7z", "Sx9q#Kw7z",   "Sx9q/Kw7z",      "?Kw7z",
      "#Kw7z",     "/Kw7z",       "9731?Kw7z",      "9731#Kw7z",
      "9731/Kw7z", "Sx9q@Kw7z",   "Sx9q@Kw7z?Jm4v", "Sx9q:Kw7z/Jm4v",
      "Sx9q Kw7z", "Sx9q%zzKw7z", "Sx9q:Kw7z",      "Sx9q?Kw7z#Jm4v/9731",
  };
  const char* hosts[] = {"proxy.corp:3128", "[2001:db8::5]:8080", "proxy.corp"};
  std::vector<URLCase> out;
  for (const auto& head : heads)
    for (const char* user : users)
      for (const char* password : passwords)
        for (const char* host : hosts) {
          const std::string info = std::string(user) + ":" + password;
          out.push_back({head + info + "@" + host, head, info, user, password, host});
        }
  return out;
}

// Whether `text` shows a piece of `password`: any run of 3 or more bytes between the characters
// that a parser may cut it at.
inline bool showsPassword(std::string_view text, std::string_view password) {
  for (std::size_t start = 0; start < password.size();) {
    const std::size_t end = password.find_first_of("?#/@:% ", start);
    const std::string_view run = password.substr(start, end - start);
    if (run.size() >= 3 && text.find(run) != std::string_view::npos) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace tovarek::hostile
