// The result message: its exact form, and valid JSON that reads back to the texts it was given
// whatever bytes they hold.
#include "job/job_result.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "tests/unit/log_capture.hpp"

namespace tovarek::job {
namespace {

// Gives the tests a delivered job to vary. The fields it leaves alone matter too: with the default
// source the job counts as one whose result is wanted, the error is empty, and the default
// duplicate flag keeps that member out of the message.
JobEnd printedJob() {
  JobEnd end;
  end.printer = "10.0.0.5:9100";
  end.bytes = 1234;
  end.ok = true;
  end.jobId = "a1";
  return end;
}

TEST(JobResult, HasTheFieldsInTheirOrder) {
  EXPECT_EQ(jobResultMessage(printedJob()),
            R"({"type":"job_result","job_id":"a1","ok":true,"error":"",)"
            R"("printer":"10.0.0.5:9100","bytes":1234})");
  // A failure keeps the same members in the same order: a byte count of 0 is written as 0, just as
  // the empty error above is written as "", so neither is left out.
  JobEnd failed = printedJob();
  failed.ok = false;
  failed.bytes = 0;
  failed.error = "illegal base64 data at input byte 4";
  EXPECT_EQ(
      jobResultMessage(failed),
      R"({"type":"job_result","job_id":"a1","ok":false,)"
      R"("error":"illegal base64 data at input byte 4","printer":"10.0.0.5:9100","bytes":0})");
  // The duplicate member comes last and appears only when it is true; the first message above has
  // no "duplicate":false.
  JobEnd duplicate = printedJob();
  duplicate.duplicate = true;
  EXPECT_EQ(jobResultMessage(duplicate),
            R"({"type":"job_result","job_id":"a1","ok":true,"error":"",)"
            R"("printer":"10.0.0.5:9100","bytes":1234,"duplicate":true})");
}

TEST(JobResult, OnlyABackendJobWithAnIdIsTold) {
  JobEnd end = printedJob();
  EXPECT_TRUE(wantsResult(end));
  end.jobId.clear();
  EXPECT_FALSE(wantsResult(end));
  // Starting again from a full job brings the id back, so the local source alone is the reason for
  // the second refusal.
  end = printedJob();
  end.source = JobEnd::Source::local;
  EXPECT_FALSE(wantsResult(end));
}

// The texts as the agent's own JSON reader reads them back.
struct ReadBack {
  std::string type, job_id, error, printer;
};
constexpr auto kReadBackFields = json::record(
    "ReadBack", json::field("type", &ReadBack::type), json::field("job_id", &ReadBack::job_id),
    json::field("error", &ReadBack::error), json::field("printer", &ReadBack::printer));

TEST(JobResult, AnyTextGivesValidJson) {
  const struct {
    const char* name;
    std::string text;
    std::string escaped;  // as it stands in the message
    // Differs from text only where the bytes are not UTF-8. In "b\xC3(" the lead byte has no
    // continuation, so it becomes one U+FFFD and the bracket stays; the cut-off "\xE2\x80" becomes
    // two, one for each byte.
    std::string readBack;
  } cases[] = {
      {"quote and backslash", R"(say "hi"\now)", R"(say \"hi\"\\now)", R"(say "hi"\now)"},
      {"line breaks and tab", "a\nb\rc\td", R"(a\nb\rc\td)", "a\nb\rc\td"},
      {"other control bytes", std::string("\0\x01\x1b[2J\x1f\x7f", 8),
       R"(\u0000\u0001\u001b[2J\u001f\u007f)", std::string("\0\x01\x1b[2J\x1f\x7f", 8)},
      {"UTF-8 as it is", "打印 é \xE2\x80\xA8 \xF0\x9F\x96\xA8",
       "打印 é \xE2\x80\xA8 \xF0\x9F\x96\xA8", "打印 é \xE2\x80\xA8 \xF0\x9F\x96\xA8"},
      {"bytes that are not UTF-8",
       "a\xFF"
       "b\xC3(\xE2\x80",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"an encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string escaped;
    appendJsonString(escaped, c.text);
    EXPECT_EQ(escaped, c.escaped);

    // The same text goes into all three fields that can hold foreign bytes, so leaving any one of
    // them unescaped would break the message or change what is read back.
    JobEnd end = printedJob();
    end.jobId = c.text;
    end.error = c.text;
    end.printer = c.text;
    // Not const, because the decoder takes a span of writable characters.
    std::string message = jobResultMessage(end);
    ReadBack back;
    const Status read = json::decodeDocument(std::span<char>(message), back, kReadBackFields);
    // Stops here on a failed read, since the comparisons below would then only report fields that
    // were never filled.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(back.type, "job_result");
    EXPECT_EQ(back.job_id, c.readBack);
    EXPECT_EQ(back.error, c.readBack);
    EXPECT_EQ(back.printer, c.readBack);
  }
}

// The id holds a newline followed by what looks like a log line of its own. Written as \x0a, the
// newline cannot start a second line, while the Chinese text passes unchanged.
TEST(JobResult, ADroppedResultIsLoggedWithItsIdEscaped) {
  testing_log::LogCapture log;
  logDroppedResult("j-7\n2026/01/01 00:00:00 [Tovarek] 打印成功: x");
  EXPECT_EQ(
      log.messages(),
      std::vector<std::string>{
          "[Tovarek] 任务结果过多, 丢弃最早的: j-7\\x0a2026/01/01 00:00:00 [Tovarek] 打印成功: x"});
}

}  // namespace
}  // namespace tovarek::job
