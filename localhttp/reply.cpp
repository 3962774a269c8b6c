#include "localhttp/reply.hpp"

#include <array>
#include <charconv>
#include <cstdio>

#include "base/ascii.hpp"
#include "localhttp/request_head.hpp"

namespace tovarek::localhttp {
namespace {

bool serverField(std::string_view name) {
  return iequals(name, "Date") || iequals(name, "Content-Length") || iequals(name, "Connection") ||
         iequals(name, "Transfer-Encoding");
}

void appendNumber(std::string& out, std::uint64_t n, int base = 10) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, n, base);
  out.append(digits, r.ptr);
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// The Date value changes once a second; a busy keep-alive client asks for it far more often.
std::string_view currentDate() {
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    cached = httpDate(now);
    cachedAt = now;
  }
  return cached;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace

void Reply::setHeader(std::string_view name, std::string_view value) {
  if (serverField(name)) return;
  for (auto& [n, v] : headers_) {
    if (iequals(n, name)) {
      v.assign(value);
      return;
    }
  }
  headers_.emplace_back(name, value);
}

void Reply::removeHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& h) { return iequals(h.first, name); });
}

std::optional<std::string_view> Reply::header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

void sendError(Reply& reply, int status, std::string_view message) {
  reply.removeHeader("Content-Length");
  reply.setHeader("Content-Type", "text/plain; charset=utf-8");
  reply.setHeader("X-Content-Type-Options", "nosniff");
  reply.setStatus(status);
  reply.write(message);
  reply.write("\n");
}

bool renderReply(const Reply& reply, const ReplyFrame& frame, std::string& out) {
  const std::string& body = reply.body();
  bool close = !frame.keepAlive || reply.closeRequested();
  const bool sized = body.size() <= kBufferedBody;
  const bool chunked = !sized && !frame.headRequest && frame.atLeast11;
  if (!sized && !frame.headRequest && !frame.atLeast11) close = true;  // the close ends the body

  out += frame.atLeast11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  appendNumber(out, static_cast<std::uint64_t>(reply.status()));
  out += ' ';
  if (const auto phrase = reasonPhrase(reply.status()); !phrase.empty()) {
    out += phrase;
  } else {
    out += "status code ";
    appendNumber(out, static_cast<std::uint64_t>(reply.status()));
  }
  out += "\r\n";
  for (const auto& [name, value] : reply.headers()) appendField(out, name, value);
  appendField(out, "Date", currentDate());
  // A HEAD reply without a body says nothing of the length a GET would get.
  if (sized && !(frame.headRequest && body.empty())) {
    out += "Content-Length: ";
    appendNumber(out, body.size());
    out += "\r\n";
  }
  if (!body.empty() && !reply.header("Content-Type")) {
    appendField(out, "Content-Type", sniffContentType(body));
  }
  if (close && frame.atLeast11) out += "Connection: close\r\n";
  if (!close && !frame.atLeast11) out += "Connection: keep-alive\r\n";
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";

  if (frame.headRequest) return close;
  if (chunked) {
    appendNumber(out, body.size(), 16);
    out += "\r\n";
    out += body;
    out += "\r\n0\r\n\r\n";
  } else {
    out += body;
  }
  return close;
}

std::string httpDate(std::time_t t) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                              kDays[std::size_t(tm.tm_wday) % 7], tm.tm_mday,
                              kMonths[std::size_t(tm.tm_mon) % 12], tm.tm_year + 1900, tm.tm_hour,
                              tm.tm_min, tm.tm_sec);
  return std::string(buf, n > 0 ? std::size_t(n) : 0);
}

std::string_view sniffContentType(std::string_view body) {
  body = body.substr(0, 512);  // what a browser looks at too
  // Signatures that settle the type by themselves.
  struct Magic {
    std::string_view prefix, type;
  };
  static constexpr Magic kMagic[] = {
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {std::string_view("PK\x03\x04", 4), "application/zip"},
      {std::string_view("\x1F\x8B\x08", 3), "application/x-gzip"},
  };
  for (const auto& m : kMagic) {
    if (startsWith(body, m.prefix)) return m.type;
  }
  // Markup, after leading white space.
  std::string_view text = body;
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\n' ||
                           text[0] == '\r' || text[0] == '\f')) {
    text.remove_prefix(1);
  }
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                                   "<HTML",
                                                   "<HEAD",
                                                   "<SCRIPT",
                                                   "<IFRAME",
                                                   "<H1",
                                                   "<DIV",
                                                   "<FONT",
                                                   "<TABLE",
                                                   "<A",
                                                   "<STYLE",
                                                   "<TITLE",
                                                   "<B",
                                                   "<BODY",
                                                   "<BR",
                                                   "<P",
                                                   "<!--"};
  for (const auto tag : kHtmlTags) {
    if (!startsWithNoCase(text, tag) || text.size() == tag.size()) continue;
    const char next = text[tag.size()];
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  if (startsWith(text, "<?xml")) return "text/xml; charset=utf-8";
  // Text unless a byte appears that no text holds.
  for (const char c : body) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return {};
  }
}

}  // namespace tovarek::localhttp
