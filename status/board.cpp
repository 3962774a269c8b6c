/*
 * Keeps running totals and short histories from three events, link opened, link ended and job
 * ended, and renders them on request. Each event handler reads the clock and updates members in
 * place; the printer list and its index are changed together so that they agree. Both renderers
 * start from view(), which joins the remembered printers with the waiting counts fetched at that
 * moment, so JSON and HTML follow the same rules for rows. Rendering changes nothing on the board,
 * and the rows it works from point into it, so no event may come in between.
 */
#include "status/board.hpp"

#include <string_view>

#include "status/text_out.hpp"
#include "status/time_text.hpp"

namespace tovarek::status {
namespace {

void appendTime(std::string& out, const std::optional<Clock::time_point>& t) {
  if (t) {
    appendJsonString(out, localTimeText(*t));
  } else {
    out += "null";
  }
}

// For fields where empty means "no error so far", which a program reads more easily as null than
// as an empty string.
void appendTextOrNull(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += "null";
  } else {
    appendJsonString(out, text);
  }
}

std::string_view sourceName(job::JobEnd::Source source) {
  return source == job::JobEnd::Source::local ? "local" : "backend";
}

}  // namespace

// What one rendering works from. Rows point into the board's printer list and into the names held
// by now, so a View is valid only while it lives and the board stays unchanged. Copying one would
// leave the copy's waiting-only names pointing into the original.
struct Board::View {
  struct PrinterRow {
    const Printer* seen = nullptr;  // null for a printer whose first job still waits
    std::string_view name;
    std::size_t waiting = 0;
  };
  std::size_t waiting = 0;
  std::vector<PrinterRow> printers;
  WaitingNow now;  // owns the names of printers not seen yet
};

// Reads the clock from settings_, not from the parameter already moved from. This relies on
// settings_ being declared before started_ in the class.
Board::Board(BoardSettings settings) : settings_(std::move(settings)), started_(settings_.now()) {}

void Board::connected() {
  connected_ = true;
  since_ = settings_.now();
  ++connections_;
}

void Board::connectionEnded(std::string error) {
  const auto now = settings_.now();
  // since_ marks when the present state began, so failed retries do not move it. If the link drops
  // at 10:00 and retries fail at 10:01 and 10:02, it stays 10:00 while lastErrorAt_ becomes 10:02.
  // The second test covers a first attempt that fails before any connection.
  if (connected_ || !since_) since_ = now;
  connected_ = false;
  // An end without an error text leaves the previous error and its time on show.
  if (!error.empty()) {
    lastError_ = std::move(error);
    lastErrorAt_ = now;
  }
}

void Board::jobEnded(const job::JobEnd& end) {
  const auto now = settings_.now();
  // The conditional picks the counter itself, so exactly one of the two grows per job. These
  // totals keep counting after old entries leave recent_.
  ++(end.ok ? printed_ : failed_);
  recent_.push_front(Recent{now, end});
  if (recent_.size() > kRecentJobs) recent_.pop_back();

  // Moves the job's printer to the front of the list, adding it if new, so that the back is the
  // one unseen for longest.
  auto found = printerIndex_.find(end.printer);
  if (found == printerIndex_.end()) {
    printers_.push_front(Printer{end.printer, {}, {}, {}});
    found = printerIndex_.emplace(end.printer, printers_.begin()).first;
    // A 257th printer pushes out the back one. The index entry goes first, because its key is read
    // from the list node about to be destroyed. The new printer is at the front and cannot be the
    // one dropped.
    if (printers_.size() > kPrinters) {
      printerIndex_.erase(printers_.back().name);
      printers_.pop_back();
    }
  } else {
    // Splicing relinks the node without copying it, so the iterator stored in the index stays
    // valid.
    printers_.splice(printers_.begin(), printers_, found->second);
  }
  Printer& printer = *found->second;
  // Success and failure write separate fields, so a printer can show both its last good job and
  // its last error.
  if (end.ok) {
    printer.lastOk = now;
  } else {
    printer.lastError = end.error;
    printer.lastErrorAt = now;
  }
}

// Builds the rows: remembered printers first, latest seen at the top, then those known only from
// waiting jobs. Without a waiting source the counts stay 0.
Board::View Board::view() const {
  View v;
  for (const Printer& p : printers_) v.printers.push_back({&p, p.name, 0});
  if (!settings_.waiting) return v;
  // Printers whose jobs wait but have never ended one show too, after those seen.
  v.now = settings_.waiting();
  v.waiting = v.now.total;
  for (const auto& [name, count] : v.now.byPrinter) {
    // The index tells whether the printer is remembered, and its row is then found by address.
    // That is a scan of the rows for each waiting printer, kept short by the cap of 256.
    if (const auto found = printerIndex_.find(name); found != printerIndex_.end()) {
      for (auto& row : v.printers) {
        if (row.seen == &*found->second) row.waiting = count;
      }
    } else {
      // A printer dropped by that cap also lands here if it has jobs waiting, and shows without
      // its earlier history.
      v.printers.push_back({nullptr, name, count});
    }
  }
  return v;
}

std::string Board::json() const {
  const View v = view();
  std::string out;
  // An estimate to spare reallocations, not a limit: long error texts simply make the string grow.
  out.reserve(512 + recent_.size() * 160 + v.printers.size() * 120);
  out += "{\"version\":";
  appendJsonString(out, settings_.version);
  out += ",\"started\":";
  appendTime(out, started_);
  out += ",\"pid\":";
  out += std::to_string(settings_.pid);
  out += ",\"backend\":{\"url\":";
  appendJsonString(out, settings_.backendURL);
  out += ",\"connected\":";
  out += connected_ ? "true" : "false";
  out += ",\"since\":";
  appendTime(out, since_);
  out += ",\"connections\":";
  out += std::to_string(connections_);
  out += ",\"last_error\":";
  appendTextOrNull(out, lastError_);
  out += ",\"last_error_at\":";
  appendTime(out, lastErrorAt_);
  out += "},\"jobs\":{\"printed\":";
  out += std::to_string(printed_);
  out += ",\"failed\":";
  out += std::to_string(failed_);
  out += ",\"waiting\":";
  out += std::to_string(v.waiting);
  out += "},\"printers\":[";
  bool first = true;
  // The flag puts a comma before each object except the first, so an empty list renders as []. It
  // is set back to true before the second array.
  for (const auto& row : v.printers) {
    out += first ? "{" : ",{";
    first = false;
    out += "\"printer\":";
    appendJsonString(out, row.name);
    out += ",\"waiting\":";
    out += std::to_string(row.waiting);
    out += ",\"last_ok\":";
    appendTime(out, row.seen ? row.seen->lastOk : std::nullopt);
    out += ",\"last_error\":";
    appendTextOrNull(out, row.seen ? std::string_view(row.seen->lastError) : "");
    out += ",\"last_error_at\":";
    appendTime(out, row.seen ? row.seen->lastErrorAt : std::nullopt);
    out += '}';
  }
  out += "],\"recent\":[";
  first = true;
  for (const Recent& r : recent_) {
    out += first ? "{" : ",{";
    first = false;
    out += "\"time\":";
    appendTime(out, r.time);
    out += ",\"source\":\"";
    out += sourceName(r.end.source);
    out += "\",\"printer\":";
    appendJsonString(out, r.end.printer);
    out += ",\"bytes\":";
    out += std::to_string(r.end.bytes);
    out += ",\"ok\":";
    out += r.end.ok ? "true" : "false";
    // Written as a string even when empty, unlike the last_error fields, which turn empty into
    // null. A job without an id has no job_id key at all.
    out += ",\"error\":";
    appendJsonString(out, r.end.error);
    if (!r.end.jobId.empty()) {
      out += ",\"job_id\":";
      appendJsonString(out, r.end.jobId);
    }
    out += ",\"ms\":";
    out += std::to_string(r.end.took.count());
    out += '}';
  }
  out += "]}\n";
  return out;
}

namespace {

// For text cells only. Number and result cells are written by hand in html() because they carry a
// class.
void cell(std::string& out, std::string_view text) {
  out += "<td>";
  appendHtmlText(out, text);
  out += "</td>";
}

// The page's counterpart to appendTime: a missing time shows as the given placeholder instead of
// null.
std::string timeOr(const std::optional<Clock::time_point>& t, std::string_view none) {
  return t ? localTimeText(*t) : std::string(none);
}

}  // namespace

std::string Board::html() const {
  const View v = view();
  std::string out;
  out.reserve(2048 + recent_.size() * 300 + v.printers.size() * 200);
  // One page with nothing from outside it and no script: a browser that shows it has fetched
  // everything there is, and the refresh is the browser's own.
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"5\">"
      "<meta name=\"viewport\" content=\"width=device-width\">"
      "<title>Tovarek print agent</title><style>"
      "body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222}"
      "h1{font-size:1.3em}h2{font-size:1.1em;margin-top:1.5em}"
      "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:.25em .6em;"
      "text-align:left;vertical-align:top}th{background:#f2f2f2}"
      ".ok{color:#070}.bad{color:#b00}.num{text-align:right}"
      "</style></head><body>\n<h1>Tovarek print agent ";
  appendHtmlText(out, settings_.version);
  out += "</h1>\n<table>";
  // Only the value goes through appendHtmlText. The name and class are put into the markup as they
  // stand, so pass fixed text for them.
  const auto row = [&](std::string_view name, std::string_view value, std::string_view cls = "") {
    out += "<tr><th>";
    out += name;
    out += "</th><td";
    if (!cls.empty()) {
      out += " class=\"";
      out += cls;
      out += '"';
    }
    out += '>';
    appendHtmlText(out, value);
    out += "</td></tr>";
  };
  row("Back-end", connected_ ? "connected" : "not connected", connected_ ? "ok" : "bad");
  row("Since", timeOr(since_, "-"));
  row("URL", settings_.backendURL);
  row("Connections", std::to_string(connections_));
  // The conditional yields a temporary string, which lives until the call ends. The lambda copies
  // the text into the page before returning, so its view does not outlast it.
  row("Last error", lastError_.empty() ? "-" : lastError_, lastError_.empty() ? "" : "bad");
  row("Last error at", timeOr(lastErrorAt_, "-"));
  row("Jobs printed", std::to_string(printed_));
  row("Jobs failed", std::to_string(failed_));
  row("Jobs waiting", std::to_string(v.waiting));
  row("Started", localTimeText(started_));
  row("Process", std::to_string(settings_.pid));
  out += "</table>\n<h2>Printers</h2>\n";
  if (v.printers.empty()) {
    out += "<p>None yet.</p>\n";
  } else {
    out +=
        "<table><tr><th>Printer</th><th>Waiting</th><th>Last printed</th>"
        "<th>Last error</th><th>Last error at</th></tr>";
    for (const auto& p : v.printers) {
      out += "<tr>";
      cell(out, p.name);
      out += "<td class=\"num\">" + std::to_string(p.waiting) + "</td>";
      cell(out, timeOr(p.seen ? p.seen->lastOk : std::nullopt, "-"));
      // A printer known only from waiting jobs has no record behind it, so the pointer is tested
      // before each use and such a row shows "-" in its three history columns.
      cell(out, p.seen && !p.seen->lastError.empty() ? std::string_view(p.seen->lastError) : "-");
      cell(out, timeOr(p.seen ? p.seen->lastErrorAt : std::nullopt, "-"));
      out += "</tr>";
    }
    out += "</table>\n";
  }
  out += "<h2>Last jobs</h2>\n";
  if (recent_.empty()) {
    out += "<p>None yet.</p>\n";
  } else {
    out +=
        "<table><tr><th>Time</th><th>From</th><th>Printer</th><th>Bytes</th><th>Result</th>"
        "<th>ms</th><th>Job</th></tr>";
    for (const Recent& r : recent_) {
      out += "<tr>";
      cell(out, localTimeText(r.time));
      cell(out, sourceName(r.end.source));
      cell(out, r.end.printer);
      out += "<td class=\"num\">" + std::to_string(r.end.bytes) + "</td>";
      out += r.end.ok ? "<td class=\"ok\">" : "<td class=\"bad\">";
      // A failed job shows its error text in place of a result word, so the reason can be read
      // without another column.
      appendHtmlText(out, r.end.ok ? std::string_view("printed") : std::string_view(r.end.error));
      out += "</td><td class=\"num\">" + std::to_string(r.end.took.count()) + "</td>";
      cell(out, r.end.jobId);
      out += "</tr>";
    }
    out += "</table>\n";
  }
  out += "</body></html>\n";
  return out;
}

}  // namespace tovarek::status
