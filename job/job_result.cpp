/*
 * Decides whether a finished job is reported to the back-end and writes that report as JSON text.
 * The message is built front to back in one string: fixed pieces carry the quotes and keys, and
 * the escaper appends only the contents between them.
 */
#include "job/job_result.hpp"

#include "base/control_escape.hpp"
#include "base/json_syntax.hpp"
#include "base/log.hpp"

namespace tovarek::job {

bool wantsResult(const JobEnd& end) {
  return end.source == JobEnd::Source::backend && !end.jobId.empty();
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      // Valid UTF-8 goes out as it is; every byte that does not start a well-formed sequence
      // becomes U+FFFD, as the job's own texts were read.
      const json::syntax::Special s = json::syntax::readSpecial(p, end);
      char utf8[4];
      out.append(utf8, json::syntax::encodeUtf8(s.cp, utf8));
      // Skips the whole sequence just read, which may be several bytes, so its later bytes are not
      // read as starts of their own.
      p += s.size;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += char(c);
        }
    }
    ++p;
  }
}

std::string jobResultMessage(const JobEnd& end) {
  std::string out = R"({"type":"job_result","job_id":")";
  appendJsonString(out, end.jobId);
  // Each literal closes the job_id string and opens the error string, with the boolean between
  // them.
  out += end.ok ? R"(","ok":true,"error":")" : R"(","ok":false,"error":")";
  appendJsonString(out, end.error);
  out += R"(","printer":")";
  appendJsonString(out, end.printer);
  out += R"(","bytes":)";
  out += std::to_string(end.bytes);
  if (end.duplicate) out += R"(,"duplicate":true)";
  out += '}';
  return out;
}

void logDroppedResult(std::string_view jobId) {
  logLine("[Tovarek] 任务结果过多, 丢弃最早的: " + outsideText(jobId));
}

}  // namespace tovarek::job
