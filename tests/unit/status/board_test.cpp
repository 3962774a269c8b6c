/*
 * Checks what the status board reports, as JSON and as an HTML page, after jobs end and the link
 * to the backend goes up and down. Each test drives a Board through a Fixture whose clock moves
 * only when the test advances it, so times in the output can be compared exactly. ended() builds
 * the job results fed in, at() gives the expected time texts, and part() cuts out the piece of
 * JSON under test. Events add up within a test, so their order matters.
 */
#include "status/board.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/json_stream.hpp"
#include "status/time_text.hpp"

namespace tovarek::status {
namespace {

using namespace std::chrono_literals;
using Source = job::JobEnd::Source;

// Time zero of the tests; the offsets given to at() count from here, as do the fixture's advances.
const Clock::time_point kStart = Clock::from_time_t(1798761600);

// A time as the JSON shows it, quoted.
std::string at(std::chrono::seconds s) {
  std::string quoted = "\"";
  // Built with localTimeText instead of a fixed text, so the expected values do not depend on the
  // time zone of the machine running the test.
  quoted += localTimeText(kStart + s);
  quoted += '"';
  return quoted;
}

// A board on a clock the test moves.
struct Fixture {
  Clock::time_point now = kStart;
  WaitingNow waiting;
  // While false, the board is told that nothing waits, whatever `waiting` holds.
  bool countWaiting = false;
  // Both callbacks capture `this`, so a Fixture must not be copied or moved. The board is declared
  // last so that the clock and the counts are already initialized when it is constructed.
  Board board{BoardSettings{"0.2.0", "wss://h/ws/abcd%2A%2A%2A%2A", 4242,
                            [this] { return countWaiting ? waiting : WaitingNow{}; },
                            [this] { return now; }}};
  void advance(std::chrono::seconds s) { now += s; }
};

job::JobEnd ended(Source source, std::string printer, std::size_t bytes, std::string error = {},
                  std::string jobId = {}, std::chrono::milliseconds took = 85ms) {
  job::JobEnd e;
  e.source = source;
  e.printer = std::move(printer);
  e.bytes = bytes;
  // Success follows from the error text: a test makes a failed job by passing a non-empty error.
  e.ok = error.empty();
  e.error = std::move(error);
  e.jobId = std::move(jobId);
  e.took = took;
  return e;
}

// The part of the JSON between `from` and the next `to`, both included.
std::string part(const std::string& json, std::string_view from, std::string_view to) {
  const auto begin = json.find(from);
  // Returned instead of throwing, so a failed comparison shows which text was missing.
  if (begin == std::string::npos) return "(no " + std::string(from) + ")";
  // The search starts behind `from`, so an end mark inside `from` itself does not count.
  const auto end = json.find(to, begin + from.size());
  // With begin 10, end 30 and a one-character `to`, the length is 30 + 1 - 10 = 21. Without an end
  // mark, the rest of the JSON is returned.
  return json.substr(begin, end == std::string::npos ? end : end + to.size() - begin);
}

TEST(Board, StartsWithNothingDone) {
  Fixture f;
  // Compares the whole text, so it also fixes the order of the fields, the nulls for things that
  // have not happened and the closing newline.
  EXPECT_EQ(f.board.json(),
            "{\"version\":\"0.2.0\",\"started\":" + at(0s) +
                ",\"pid\":4242,\"backend\":{\"url\":\"wss://h/ws/abcd%2A%2A%2A%2A\","
                "\"connected\":false,\"since\":null,\"connections\":0,\"last_error\":null,"
                "\"last_error_at\":null},\"jobs\":{\"printed\":0,\"failed\":0,\"waiting\":0},"
                "\"printers\":[],\"recent\":[]}\n");
}

TEST(Board, CountsPrintedFailedAndLocalJobsAndShowsTheLastFirst) {
  Fixture f;
  f.advance(1s);
  f.board.jobEnded(ended(Source::backend, "10.0.0.5:9100", 1234, {}, "J-1"));
  f.advance(1s);
  f.board.jobEnded(ended(Source::backend, "10.0.0.6:9100", 10,
                         "dial tcp 10.0.0.6:9100: i/o timeout", "", 5000ms));
  f.advance(1s);
  f.board.jobEnded(ended(Source::local, "10.0.0.5:9100", 6, {}, {}, 3ms));
  f.advance(1s);
  f.board.jobEnded(
      ended(Source::local, "[fe80::1%3]:9100", 0, "illegal base64 data at input byte 4", {}, 0ms));
  const std::string json = f.board.json();
  // Backend and local jobs share the counters: the jobs of 1234 and 6 bytes printed, the other two
  // failed.
  EXPECT_EQ(part(json, "\"jobs\"", "}"), R"("jobs":{"printed":2,"failed":2,"waiting":0})");
  // An IPv6 printer's brackets are no end of the list.
  EXPECT_EQ(part(json, "\"printers\"", "],\"recent\""),
            "\"printers\":["
            "{\"printer\":\"[fe80::1%3]:9100\",\"waiting\":0,\"last_ok\":null,"
            "\"last_error\":\"illegal base64 data at input byte 4\",\"last_error_at\":" +
                at(4s) +
                "},"
                "{\"printer\":\"10.0.0.5:9100\",\"waiting\":0,\"last_ok\":" +
                at(3s) +
                ",\"last_error\":null,\"last_error_at\":null},"
                "{\"printer\":\"10.0.0.6:9100\",\"waiting\":0,\"last_ok\":null,"
                "\"last_error\":\"dial tcp 10.0.0.6:9100: i/o timeout\",\"last_error_at\":" +
                at(2s) + "}],\"recent\"");
  // Newest first, one second apart. Only the job that was given an id has a job_id field; the
  // others leave it out instead of showing it empty.
  EXPECT_EQ(part(json, "\"recent\"", "]}\n"),
            "\"recent\":["
            "{\"time\":" +
                at(4s) +
                ",\"source\":\"local\",\"printer\":\"[fe80::1%3]:9100\",\"bytes\":0,\"ok\":false,"
                "\"error\":\"illegal base64 data at input byte 4\",\"ms\":0},"
                "{\"time\":" +
                at(3s) +
                ",\"source\":\"local\",\"printer\":\"10.0.0.5:9100\",\"bytes\":6,\"ok\":true,"
                "\"error\":\"\",\"ms\":3},"
                "{\"time\":" +
                at(2s) +
                ",\"source\":\"backend\",\"printer\":\"10.0.0.6:9100\",\"bytes\":10,\"ok\":false,"
                "\"error\":\"dial tcp 10.0.0.6:9100: i/o timeout\",\"ms\":5000},"
                "{\"time\":" +
                at(1s) +
                ",\"source\":\"backend\",\"printer\":\"10.0.0.5:9100\",\"bytes\":1234,\"ok\":true,"
                "\"error\":\"\",\"job_id\":\"J-1\",\"ms\":85}]}\n");
  // A printer's failure stays on show after it prints again, with its time to tell them apart.
  f.advance(1s);
  // Ends at 5s without an error, so last_ok moves to 5s while last_error keeps its text and its
  // time of 2s.
  f.board.jobEnded(ended(Source::backend, "10.0.0.6:9100", 10));
  EXPECT_EQ(part(f.board.json(), "{\"printer\":\"10.0.0.6", "}"),
            "{\"printer\":\"10.0.0.6:9100\",\"waiting\":0,\"last_ok\":" + at(5s) +
                ",\"last_error\":\"dial tcp 10.0.0.6:9100: i/o timeout\",\"last_error_at\":" +
                at(2s) + "}");
}

TEST(Board, FollowsTheLinkThroughFailedAttemptsConnectionsAndEnds) {
  Fixture f;
  // Starts at "connected" and stops at the first closing brace, which leaves out the url and the
  // rest of the board.
  const auto backend = [&] { return part(f.board.json(), "\"connected\"", "}"); };
  enum Event { Connected, Ended };
  // `after` is the time since the previous step, so the steps fall at 1, 6, 11, 71, 76 and 81
  // seconds, the times used in `shows`.
  const struct {
    std::chrono::seconds after;
    Event event;
    std::string failure;
    std::string shows;
  } steps[] = {
      {1s, Ended, "dial tcp 10.0.0.1:443: connectex: Connection refused",
       "\"connected\":false,\"since\":" + at(1s) +
           ",\"connections\":0,\"last_error\":\"dial tcp 10.0.0.1:443: connectex: Connection "
           "refused\",\"last_error_at\":" +
           at(1s) + "}"},
      // Still down: since stays where the link went down.
      {5s, Ended, "websocket: bad handshake",
       "\"connected\":false,\"since\":" + at(1s) +
           ",\"connections\":0,\"last_error\":\"websocket: bad handshake\",\"last_error_at\":" +
           at(6s) + "}"},
      // Up: the last failure stays on show.
      {5s, Connected, "",
       "\"connected\":true,\"since\":" + at(11s) +
           ",\"connections\":1,\"last_error\":\"websocket: bad handshake\",\"last_error_at\":" +
           at(6s) + "}"},
      {60s, Ended, "websocket: close 1006 (abnormal closure): unexpected EOF",
       "\"connected\":false,\"since\":" + at(71s) +
           ",\"connections\":1,\"last_error\":\"websocket: close 1006 (abnormal closure): "
           "unexpected EOF\",\"last_error_at\":" +
           at(71s) + "}"},
      {5s, Connected, "",
       "\"connected\":true,\"since\":" + at(76s) +
           ",\"connections\":2,\"last_error\":\"websocket: close 1006 (abnormal closure): "
           "unexpected EOF\",\"last_error_at\":" +
           at(71s) + "}"},
      // An end without a failure's text (none came) keeps the last one.
      {5s, Ended, "",
       "\"connected\":false,\"since\":" + at(81s) +
           ",\"connections\":2,\"last_error\":\"websocket: close 1006 (abnormal closure): "
           "unexpected EOF\",\"last_error_at\":" +
           at(71s) + "}"},
  };
  // All steps run on one board, as each expectation builds on what earlier steps left behind; a
  // step cannot be moved or dropped alone.
  for (const auto& s : steps) {
    f.advance(s.after);
    if (s.event == Connected) {
      f.board.connected();
    } else {
      // Also used for an attempt that never connected, as in the first two steps, which leave the
      // connection count at 0.
      f.board.connectionEnded(s.failure);
    }
    EXPECT_EQ(backend(), s.shows);
  }
}

TEST(Board, KeepsTheLastHundredJobsAndTheLastPrintersSeen) {
  Fixture f;
  // Job 7 goes to printer "p7:9100" with 7 bytes, so each number names one printer.
  const auto job = [&](int i) {
    std::string printer = std::to_string(i);
    printer.insert(0, 1, 'p');
    printer += ":9100";
    f.board.jobEnded(ended(Source::backend, printer, std::size_t(i)));
  };
  // Fills the printer list exactly. The numbers below count on kPrinters being 256, which makes
  // p255 the last printer added here.
  for (int i = 0; i < int(Board::kPrinters); ++i) job(i);
  // p0 comes back before it is forgotten: p1 and p2, not it, make room for two new printers.
  job(0);
  job(256);
  job(257);

  const std::string json = f.board.json();
  // Cut off here so that the printers' entries, which come earlier in the JSON, are not counted as
  // jobs.
  const std::string recent = json.substr(json.find("\"recent\""));
  // Each job is one object without nested ones, so counting opening braces counts the jobs.
  EXPECT_EQ(std::count(recent.begin(), recent.end(), '{'), long(Board::kRecentJobs));
  // The first printer named in the list is p257, so the newest job comes first.
  EXPECT_EQ(recent.find("\"printer\":\"p257:9100\""), recent.find("\"printer\""));
  // 259 jobs: the last hundred go back to p159.
  EXPECT_NE(recent.find("\"p159:9100\""), std::string::npos);
  // Newest first, the jobs are 257, 256, the second 0, then 255 down to 159: 3 + 97 = 100. Job 158
  // is the first one too old.
  EXPECT_EQ(recent.find("\"p158:9100\""), std::string::npos);

  const std::string printers = part(json, "\"printers\"", "]");
  EXPECT_EQ(std::count(printers.begin(), printers.end(), '{'), long(Board::kPrinters));
  // The list runs from the printer used last to the one used longest ago: p257, p256, p0, then
  // p255 downwards.
  EXPECT_LT(printers.find("\"p257:9100\""), printers.find("\"p256:9100\""));
  EXPECT_LT(printers.find("\"p256:9100\""), printers.find("\"p0:9100\""));
  EXPECT_LT(printers.find("\"p0:9100\""), printers.find("\"p255:9100\""));
  EXPECT_EQ(printers.find("\"p1:9100\""), std::string::npos);
  EXPECT_EQ(printers.find("\"p2:9100\""), std::string::npos);
  // p3 is the oldest printer kept: p257, p256 and p0 plus the 253 from p255 down to p3 make 256.
  EXPECT_NE(printers.find("\"p3:9100\""), std::string::npos);
}

TEST(Board, ShowsTheJobsWaitingByPrinterAlsoForPrintersNotSeenYet) {
  Fixture f;
  f.board.jobEnded(ended(Source::backend, "10.0.0.5:9100", 1));
  f.countWaiting = true;
  f.waiting = {7, {{"10.0.0.5:9100", 3}, {"10.0.0.9:9100", 4}}};
  const std::string json = f.board.json();
  EXPECT_EQ(part(json, "\"jobs\"", "}"), R"("jobs":{"printed":1,"failed":0,"waiting":7})");
  EXPECT_EQ(part(json, "\"printers\"", "]"),
            "\"printers\":[{\"printer\":\"10.0.0.5:9100\",\"waiting\":3,\"last_ok\":" + at(0s) +
                ",\"last_error\":null,\"last_error_at\":null},"
                "{\"printer\":\"10.0.0.9:9100\",\"waiting\":4,\"last_ok\":null,"
                "\"last_error\":null,\"last_error_at\":null}]");
  // Takes the counting callback away; the total falls to 0 although the fixture would still report
  // 7.
  f.board.countWaiting({});
  EXPECT_EQ(part(f.board.json(), "\"jobs\"", "}"),
            R"("jobs":{"printed":1,"failed":0,"waiting":0})");
}

// Whatever a printer's name or a failure holds, the JSON is one valid value on one line and
// the page shows it as text.
TEST(Board, OutsideTextStaysText) {
  Fixture f;
  // Combines a quote and braces that would break out of a JSON string, a backslash, control
  // characters, HTML tags, bytes that are not valid UTF-8, and U+2028, a line separator that is
  // valid UTF-8.
  const std::string hostile =
      "\"},{\"ok\":true\\\n\r\x1b[31m</td><script>alert(1)</script>\xff\xc3\xe2\x80\xa8";
  f.board.connectionEnded(hostile);
  // Puts the text into the printer, the error and the job id; the link failure above and the
  // waiting list below cover the other ways in.
  f.board.jobEnded(ended(Source::local, hostile + ":9100", 1, hostile, hostile));
  f.countWaiting = true;
  f.waiting = {1, {{hostile + ":1", 1}}};

  const std::string json = f.board.json();
  json::FirstValueScanner scanner;
  ASSERT_EQ(scanner.feed(json), json::FirstValueScanner::Step::Done) << scanner.error();
  // The value ends right before the last character, so nothing but the final newline follows it.
  // An early break out of a string would end it sooner or make the scan fail.
  EXPECT_EQ(scanner.valueEnd(), json.size() - 1);
  // find() gives the first newline; as that is the last character, there is none inside the value.
  EXPECT_EQ(json.find('\n'), json.size() - 1);
  EXPECT_EQ(json.find('\r'), std::string::npos);
  EXPECT_EQ(json.find('\x1b'), std::string::npos);
  EXPECT_EQ(json.find('\xff'), std::string::npos);
  EXPECT_EQ(json.find("\xe2\x80\xa8"), std::string::npos);

  const std::string page = f.board.html();
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("</td><script"), std::string::npos);
  // The text must still be on the page in escaped form, so dropping it would not pass.
  EXPECT_NE(page.find("&lt;/td&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(page.find('\xff'), std::string::npos);
}

TEST(Board, ThePageStandsAloneAndRefreshesItself) {
  Fixture f;
  f.board.connected();
  f.board.jobEnded(ended(Source::backend, "10.0.0.5:9100", 1234, {}, "J-1"));
  const std::string page = f.board.html();
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  // The browser reloads the page every 5 seconds by this tag alone, so the page needs no script
  // and the check below can forbid them.
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  // Nothing that loads or runs anything.
  for (const char* outside : {"<script", "src=", "href=", "url(", "@import", "<link", "<img"}) {
    // Looks for plain pieces of text anywhere in the page, so even a harmless use of one, such as
    // a link's href, fails the test.
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  for (const char* shown : {"connected", "10.0.0.5:9100", "1234", "J-1", "printed"}) {
    EXPECT_NE(page.find(shown), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace tovarek::status
