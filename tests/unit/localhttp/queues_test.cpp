// The system's print queues on the local service: a job for a queue by name, the names refused
// before anything is touched, and GET /printers with its JSON and its refusals.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_fixture.hpp"
#include "localhttp/printers_json.hpp"

namespace tovarek::localhttp::testing {
namespace {

// Stands in for the queues: records each job; the queue "Stopped" fails as a stopped one does.
// The list is what the test sets.
struct FakeQueues {
  // Both functions capture this object's address, so it must outlive the server that calls them.
  // They run on the server's thread, while the test reads from its own, hence the mutex.
  QueueFunctions functions() {
    QueueFunctions f;
    f.print = [this](std::string_view queue,
                     std::span<char> data) -> asio::awaitable<job::PrintOutcome> {
      std::lock_guard lock(mutex);
      // Queue name and data are joined by a space, so one string comparison covers both: "Receipt
      // QUJD". A job for the stopped queue is recorded before it fails.
      jobs.push_back(std::string(queue) + " " + std::string(data.data(), data.size()));
      if (queue == "Stopped") {
        co_return job::PrintOutcome{job::PrintOutcome::Kind::ConnectFailed,
                                    "queue Stopped: stopped: out of paper"};
      }
      co_return job::PrintOutcome{};
    };
    f.list = [this]() -> asio::awaitable<Result<std::vector<spool::QueueInfo>>> {
      std::lock_guard lock(mutex);
      co_return listed;
    };
    return f;
  }

  // Returns a copy made under the lock, so the test can look at it while the server goes on.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return jobs;
  }

  std::mutex mutex;
  std::vector<std::string> jobs;
  // An empty list until a test sets another; it can also hold a Failure, which stands for a system
  // that could not be asked.
  Result<std::vector<spool::QueueInfo>> listed = std::vector<spool::QueueInfo>{};
};

const std::string kOk =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: X\r\nContent-Length: 16\r\n\r\n"
    "{\"status\":\"ok\"}\n";

// The server is declared last and so destroyed first: its thread is joined before the recorder and
// the queues, both captured by its functions, go away.
class Queues : public ::testing::Test {
 protected:
  PrintRecorder printer;
  FakeQueues queues;
  // The empty extra routes and the default reserve are spelled out just to reach the last
  // parameter, the queues.
  LocalServer server{printer.function(), {}, kDescriptorReserve, queues.functions()};
};

// A printer name sends the job to a queue, an address to the recorder. An empty ip and port 0
// count as not given, so they may stand beside a printer, but an ip alone is enough to make the
// job ambiguous. An empty printer is an error of its own and not the same as a missing one.
TEST_F(Queues, AJobForAQueueGoesToItAndNowhereElse) {
  const std::string both =
      "bad request: printer and ip/port both given: a job names a queue or an address, not both";
  const struct {
    std::string body;
    std::string reply;
    // Separate from the reply because the stopped queue is given the job and still answers 502.
    std::optional<std::string> queued;  // what the queue was given
  } cases[] = {
      {R"({"printer":"Receipt","data_b64":"QUJD"})", kOk, "Receipt QUJD"},
      {R"({"Printer":"收银台","data_b64":"QQ==","ip":"","port":0})", kOk, "收银台 QQ=="},
      {R"({"printer":"Stopped","data_b64":"QQ=="})",
       errorReply("HTTP/1.1 502 Bad Gateway", "print failed: queue Stopped: stopped: out of paper"),
       "Stopped QQ=="},
      {R"({"printer":"Receipt"})",
       errorReply("HTTP/1.1 400 Bad Request", "printer, data_b64 required"), std::nullopt},
      {R"({"printer":"","data_b64":"QQ=="})",
       errorReply("HTTP/1.1 400 Bad Request", "bad request: printer is empty"), std::nullopt},
      {R"({"printer":"R\u001b[2Jx","data_b64":"QQ=="})",
       errorReply("HTTP/1.1 400 Bad Request", "bad request: printer holds a control character"),
       std::nullopt},
      {R"({"printer":"Receipt","ip":"10.0.0.7","port":9100,"data_b64":"QQ=="})",
       errorReply("HTTP/1.1 400 Bad Request", both), std::nullopt},
      {R"({"printer":"Receipt","ip":"10.0.0.7","data_b64":"QQ=="})",
       errorReply("HTTP/1.1 400 Bad Request", both), std::nullopt},
  };
  for (const auto& c : cases) {
    // Jobs add up over the table, so each case compares with the count before it.
    const std::size_t before = queues.taken().size();
    EXPECT_EQ(fetch(server.port(), request("POST", "/print", c.body)).raw, c.reply) << c.body;
    const auto taken = queues.taken();
    if (c.queued) {
      // Stops the test before back() could be called on an empty list.
      ASSERT_EQ(taken.size(), before + 1) << c.body;
      EXPECT_EQ(taken.back(), *c.queued);
    } else {
      EXPECT_EQ(taken.size(), before) << c.body;
    }
  }
  // Holds for the whole table: even the rows that name an address as well must not reach the
  // address printer.
  EXPECT_TRUE(printer.jobs().empty());
}

TEST_F(Queues, PrintersListsTheQueuesAsJson) {
  using spool::QueueState;
  // Covers four states with and without a reason. In the JSON the reason is left out when empty,
  // as for Receipt and Bar, and the quotes in a name are escaped.
  queues.listed = std::vector<spool::QueueInfo>{
      {"Receipt", true, QueueState::idle, ""},
      {"Labels \"2\"", false, QueueState::stopped, "out of paper"},
      {"Kitchen", false, QueueState::offline, "offline-report"},
      {"Bar", false, QueueState::printing, ""},
  };
  const std::string body =
      R"({"printers":[{"name":"Receipt","default":true,"state":"idle"},)"
      R"({"name":"Labels \"2\"","default":false,"state":"stopped","reason":"out of paper"},)"
      R"({"name":"Kitchen","default":false,"state":"offline","reason":"offline-report"},)"
      R"({"name":"Bar","default":false,"state":"printing"}]})"
      "\n";
  const Response got = fetch(server.port(), request("GET", "/printers"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.field("Content-Type"), "application/json");
  EXPECT_EQ(got.body, body);
  // The flag tells the client not to wait for the body that the reply's fields may announce.
  const Response head = fetch(server.port(), request("HEAD", "/printers"), true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  queues.listed = std::vector<spool::QueueInfo>{};
  // With no queues the reply is still an object with an empty array, not null or an error.
  EXPECT_EQ(fetch(server.port(), request("GET", "/printers")).body, "{\"printers\":[]}\n");

  // The message ends in a real escape byte. The reply must carry it as the four visible characters
  // \x1b, so that text from the system cannot steer a terminal that shows it.
  queues.listed = Failure{"cannot reach the print scheduler at /run/cups/cups.sock: \x1b[2J"};
  EXPECT_EQ(fetch(server.port(), request("GET", "/printers")).raw,
            errorReply("HTTP/1.1 502 Bad Gateway",
                       "listing printers failed: cannot reach the print scheduler at "
                       "/run/cups/cups.sock: \\x1b[2J"));
}

// The list is guarded like /print: a foreign Origin, a foreign Host and a foreign host in an
// absolute target are each refused, although the request only reads.
TEST_F(Queues, PrintersRefusesWebPagesAndOtherMethods) {
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {request("GET", "/printers", {}, "Origin: http://evil.example\r\n"),
       errorReply("HTTP/1.1 403 Forbidden", "forbidden: cross-origin request")},
      {"GET /printers HTTP/1.1\r\nHost: evil.example:9110\r\n\r\n",
       errorReply("HTTP/1.1 403 Forbidden", "forbidden: host not allowed")},
      {"GET http://evil.example/printers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       errorReply("HTTP/1.1 403 Forbidden", "forbidden: host not allowed")},
      {request("POST", "/printers", "{}"),
       errorReply("HTTP/1.1 405 Method Not Allowed", "method not allowed")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fetch(server.port(), c.request).raw, c.reply) << c.request;
  }
}

// A service built without the queues (tests, tools) says so rather than failing otherwise.
TEST(QueuesAbsent, AreAnswered501) {
  PrintRecorder printer;
  // No queue functions are passed, so the server gets an empty QueueFunctions; the routes exist
  // all the same and answer 501 instead of 404.
  LocalServer server{printer.function()};
  const std::string absent =
      errorReply("HTTP/1.1 501 Not Implemented", "print queues not available");
  EXPECT_EQ(fetch(server.port(), request("GET", "/printers")).raw, absent);
  EXPECT_EQ(
      fetch(server.port(), request("POST", "/print", R"({"printer":"R","data_b64":"QQ=="})")).raw,
      absent);
  // A job that names a queue must not fall back to the address printer when there are no queues.
  EXPECT_TRUE(printer.jobs().empty());
}

TEST(PrintersJson, StringsAreValidJsonWhateverTheSystemGives) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"", R"("")"},
      {"Receipt 1", R"("Receipt 1")"},
      {R"(\\server\q "a")", R"("\\\\server\\q \"a\"")"},
      {"a\nb\x1b\x7f", R"("a\u000ab\u001b\u007f")"},
      {"收银台 é", "\"收银台 é\""},
      {"\xF0\x9F\x96\xA8", "\"\xF0\x9F\x96\xA8\""},
      // Not UTF-8: a stray continuation, a cut sequence, an overlong form, a surrogate.
      {"a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"a\xE6\x94", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.text), c.json) << c.text;
}

}  // namespace
}  // namespace tovarek::localhttp::testing
