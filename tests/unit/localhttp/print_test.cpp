// POST /print: reading the job, the required fields, the reply that tells the outcome, and
// the refusal of requests a web page may have sent.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "http_fixture.hpp"
#include "localhttp/request_memory.hpp"
#include "platform/reserved_buffer.hpp"

namespace tovarek::localhttp::testing {
namespace {

// The process's writable private memory in KiB, where the system tells it (Linux); -1 elsewhere.
// Reserved address space that nothing committed does not count.
long vmDataKiB() {
  // Skips the seven characters of "VmData:"; stol then passes over the blanks and stops before the
  // unit. Without the file getline fails at once and the result is -1.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmData:")) return std::stol(line.substr(7));
  }
  return -1;
}

// The order of the members matters: the function given to the server captures the recorder's
// address. Members are destroyed in reverse, so the server stops its loop and joins its thread
// before the recorder goes.
class Print : public ::testing::Test {
 protected:
  PrintRecorder printer;
  LocalServer server{printer.function()};
};

// The length is 15 characters of JSON plus the newline, 16 in all.
const std::string kOk =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: X\r\nContent-Length: 16\r\n\r\n"
    "{\"status\":\"ok\"}\n";

// The accepted rows pin down how the job is read: keys match in any letter case, a repeated key
// takes its last value, null leaves the earlier value in place, and text after the first object is
// ignored. So "ip":"a" followed by "ip":"b" prints to b, while port 70000 survives the later null.
// Ports -1 and 70000 reach the recorder as they are; it is port 0 that counts as missing.
TEST_F(Print, BodiesAndTheirReplies) {
  const std::string required =
      errorReply("HTTP/1.1 400 Bad Request", "ip, port, data_b64 required");
  const struct {
    std::string body;
    std::string reply;  // empty: a 400 "bad request: " with the reader's diagnostic
    // The job the recorder must have seen; without a value, nothing may have been printed.
    std::optional<PrintedJob> job;
  } cases[] = {
      {R"({"ip":"10.0.0.7","port":9100,"data_b64":"QUJD"})", kOk, {{"10.0.0.7", 9100, "QUJD"}}},
      {R"({"IP":"::1","PORT":-1,"Data_B64":"QQ==","other":[1,{"x":null}]})",
       kOk,
       {{"::1", -1, "QQ=="}}},
      {R"({"ip":"a","port":70000,"data_b64":"Q\u0051==","ip":"b","port":null})",
       kOk,
       {{"b", 70000, "QQ=="}}},
      {R"( {"ip":"h","port":1,"data_b64":"x"} trailing text {)", kOk, {{"h", 1, "x"}}},
      {R"({"ip":"h","port":1,"data_b64":"x"}{"ip":"second"})", kOk, {{"h", 1, "x"}}},
      {"", errorReply("HTTP/1.1 400 Bad Request", "bad request: EOF"), std::nullopt},
      {" \r\n\t", errorReply("HTTP/1.1 400 Bad Request", "bad request: EOF"), std::nullopt},
      {R"({"ip":"h","port":1)",
       errorReply("HTTP/1.1 400 Bad Request", "bad request: unexpected EOF"), std::nullopt},
      {R"({"ip":"h","port":"9100","data_b64":"x"})", "", std::nullopt},
      {R"({"ip":"h","port":9100.0,"data_b64":"x"})", "", std::nullopt},
      {R"({"ip":"h","port":91e2,"data_b64":"x"})", "", std::nullopt},
      {R"({"ip":7,"port":9100,"data_b64":"x"})", "", std::nullopt},
      {R"({"ip" "h"})", "", std::nullopt},
      {R"([1,2])", "", std::nullopt},
      {R"({"port":9100,"data_b64":"x"})", required, std::nullopt},
      {R"({"ip":"h","port":9100,"data_b64":""})", required, std::nullopt},
      {R"({"ip":"h","port":0,"data_b64":"x"})", required, std::nullopt},
      {R"({"ip":"h","data_b64":"x"})", required, std::nullopt},
      {R"({"ip":"","port":1,"data_b64":"x"})", required, std::nullopt},
      {"null", required, std::nullopt},
  };
  for (const auto& c : cases) {
    // One server and recorder serve the whole table, so jobs pile up and each case counts from
    // where the last one ended.
    const auto before = printer.jobs().size();
    const Response r = fetch(server.port(), request("POST", "/print", c.body));
    if (c.reply.empty()) {
      EXPECT_EQ(r.status, 400) << c.body;
      EXPECT_TRUE(r.body.starts_with("bad request: ")) << c.body;
      // "bad request: " is 13 characters and the closing newline makes 14, so more than 14 means
      // there is a diagnostic between them.
      EXPECT_GT(r.body.size(), 14u) << c.body;
    } else {
      EXPECT_EQ(r.raw, c.reply) << c.body;
    }
    const auto jobs = printer.jobs();
    // Must be an ASSERT: with no job recorded, the back() below would be called on an empty
    // vector.
    ASSERT_EQ(jobs.size(), before + (c.job ? 1 : 0)) << c.body;
    if (c.job) {
      EXPECT_EQ(jobs.back().address, c.job->address) << c.body;
      EXPECT_EQ(jobs.back().port, c.job->port) << c.body;
      EXPECT_EQ(jobs.back().data, c.job->data) << c.body;
    }
  }
}

// Each kind of outcome has its own status and prefix: bad data is the client's fault and gives
// 400, while a failed connect or write gives 502. The outcome's text follows the prefix unchanged.
TEST_F(Print, TheReplyTellsTheOutcome) {
  using Kind = job::PrintOutcome::Kind;
  const std::string job = R"({"ip":"127.0.0.1","port":9,"data_b64":"QUJD"})";
  const struct {
    Kind kind;
    std::string text;
    std::string reply;
  } cases[] = {
      {Kind::Printed, "", kOk},
      {Kind::BadData, "illegal base64 data at input byte 4",
       errorReply("HTTP/1.1 400 Bad Request", "bad data_b64: illegal base64 data at input byte 4")},
      {Kind::ConnectFailed, "dial tcp 127.0.0.1:9: connectex: Connection refused",
       errorReply("HTTP/1.1 502 Bad Gateway",
                  "print failed: dial tcp 127.0.0.1:9: connectex: Connection refused")},
      {Kind::WriteFailed, "write tcp 127.0.0.1:5->127.0.0.1:9: wsasend: Broken pipe",
       errorReply("HTTP/1.1 502 Bad Gateway",
                  "print failed: write tcp 127.0.0.1:5->127.0.0.1:9: wsasend: Broken pipe")},
  };
  for (const auto& c : cases) {
    // Set between requests, when no print is running; the recorder hands this outcome to the next
    // job.
    printer.answer(job::PrintOutcome{c.kind, c.text});
    EXPECT_EQ(fetch(server.port(), request("POST", "/print", job)).raw, c.reply);
  }
}

TEST_F(Print, RequestsAWebPageMayHaveSentAreRefused) {
  const std::string job = R"({"ip":"10.0.0.7","port":9100,"data_b64":"QUJD"})";
  // Builds a valid job request in which just the fields under test vary. The Host line can be left
  // out, which the HTTP/1.0 row uses, as that version does not require one. Rows that need another
  // Host spell out the whole request instead.
  const auto post = [&](std::string_view fields, std::string_view target = "/print",
                        std::string_view version = "HTTP/1.1", bool host = true) {
    std::string r = "POST " + std::string(target) + " " + std::string(version) + "\r\n";
    if (host) r += "Host: 127.0.0.1:9110\r\n";
    return r + std::string(fields) + "Content-Length: " + std::to_string(job.size()) + "\r\n\r\n" +
           job;
  };
  // The two refusals have different texts, so a row also shows which check caught the request: the
  // Origin field or the host.
  const std::string crossOrigin =
      errorReply("HTTP/1.1 403 Forbidden", "forbidden: cross-origin request");
  const std::string otherHost = errorReply("HTTP/1.1 403 Forbidden", "forbidden: host not allowed");
  // Loopback names pass with any port, scheme or letter case. Lookalikes are refused: a loopback
  // name as a prefix of a longer one, as the part before or after an @, or in a list of two
  // origins. A missing Host is accepted from HTTP/1.0, yet an empty one is refused, and so is an
  // empty or null Origin. A host in an absolute target is checked even though the Host field is a
  // loopback one.
  const struct {
    std::string request;
    std::string reply;  // empty: printed
  } cases[] = {
      {post(""), ""},
      {post("Origin: http://127.0.0.1:8000\r\n"), ""},
      {post("Origin: http://localhost:3000\r\n"), ""},
      {post("Origin: https://LOCALHOST\r\n"), ""},
      {post("Origin: http://[::1]:5\r\n"), ""},
      {post("", "/print", "HTTP/1.0", false), ""},
      {"POST /print HTTP/1.1\r\nHost: LocalHost:9110\r\nContent-Length: " +
           std::to_string(job.size()) + "\r\n\r\n" + job,
       ""},
      {"POST /print HTTP/1.1\r\nHost: [::1]:9110\r\nContent-Length: " + std::to_string(job.size()) +
           "\r\n\r\n" + job,
       ""},
      {post("Origin: http://evil.test\r\n"), crossOrigin},
      {post("Origin: null\r\n"), crossOrigin},
      {post("Origin: http://127.0.0.1.evil.test:9110\r\n"), crossOrigin},
      {post("Origin: http://localhost.evil.test\r\n"), crossOrigin},
      {post("Origin: http://evil.test@127.0.0.1\r\n"), crossOrigin},
      {post("Origin: http://127.0.0.1 http://evil.test\r\n"), crossOrigin},
      {post("Origin: \r\n"), crossOrigin},
      {"POST /print HTTP/1.1\r\nHost: evil.test:9110\r\nContent-Length: " +
           std::to_string(job.size()) + "\r\n\r\n" + job,
       otherHost},
      {"POST /print HTTP/1.1\r\nHost: \r\nContent-Length: " + std::to_string(job.size()) +
           "\r\n\r\n" + job,
       otherHost},
      {"POST /print HTTP/1.0\r\nHost: printer-admin.example\r\nContent-Length: " +
           std::to_string(job.size()) + "\r\n\r\n" + job,
       errorReply("HTTP/1.0 403 Forbidden", "forbidden: host not allowed")},
      {post("", "http://evil.test/print"), otherHost},
      {post("", "http://localhost:9110/print"), ""},
      // The method is checked first; /health is for anyone.
      {"GET /print HTTP/1.1\r\nHost: evil.test\r\nOrigin: http://evil.test\r\n\r\n",
       errorReply("HTTP/1.1 405 Method Not Allowed", "method not allowed")},
  };
  for (const auto& c : cases) {
    const auto before = printer.jobs().size();
    const Response r = fetch(server.port(), c.request);
    if (c.reply.empty()) {
      EXPECT_EQ(r.status, 200) << c.request;
      EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n") << c.request;
      // The count is checked as well as the reply, since a refusal that still printed would
      // otherwise go unnoticed.
      EXPECT_EQ(printer.jobs().size(), before + 1) << c.request;
    } else {
      EXPECT_EQ(r.raw, c.reply) << c.request;
      EXPECT_EQ(printer.jobs().size(), before) << c.request;
    }
  }
  // The same foreign Host and Origin that /print refuses get a normal answer here.
  EXPECT_EQ(fetch(server.port(),
                  "GET /health HTTP/1.1\r\nHost: evil.test\r\nOrigin: http://evil.test\r\n\r\n")
                .body,
            "ok");
}

TEST_F(Print, LoopbackHostsMatchWhole) {
  // A host that only begins like a loopback one is another host: a page on [::1]evil.test is
  // no program of this machine.
  const std::string job = R"({"ip":"10.0.0.7","port":9100,"data_b64":"QUJD"})";
  // An empty origin leaves the field out altogether, so those rows test the Host alone. In the
  // other rows either both are varied or Host is a plain loopback address and the Origin decides.
  const auto post = [&](std::string_view host, std::string_view origin) {
    std::string r = "POST /print HTTP/1.1\r\nHost: " + std::string(host) + "\r\n";
    if (!origin.empty()) r += "Origin: " + std::string(origin) + "\r\n";
    return r + "Content-Length: " + std::to_string(job.size()) + "\r\n\r\n" + job;
  };
  const struct {
    std::string_view host, origin;
    int status;
  } cases[] = {
      {"[::1]", "http://[::1]", 200},
      {"[::1]:9110", "http://[::1]:9110", 200},
      {"localhost:", "http://localhost:9110", 200},
      {"[::1]evil.test", "", 403},
      {"[::1].evil.test:9110", "", 403},
      {"[::1]:9110evil.test", "", 403},
      {"127.0.0.1:9110:80", "", 403},
      {"localhost:9110.evil.test", "", 403},
      {"127.0.0.1", "http://[::1]evil.test", 403},
      {"127.0.0.1", "http://[::1]evil.test:9110", 403},
      {"127.0.0.1", "http://[::1]:9110evil.test", 403},
      {"127.0.0.1", "http://[::1].evil.test", 403},
      {"127.0.0.1", "http://localhost:80:80", 403},
      {"127.0.0.1", "http://127.0.0.1:x", 403},
  };
  for (const auto& c : cases) {
    const auto before = printer.jobs().size();
    const Response r = fetch(server.port(), post(c.host, c.origin));
    EXPECT_EQ(r.status, c.status) << c.host << " " << c.origin;
    EXPECT_EQ(printer.jobs().size(), before + (c.status == 200 ? 1 : 0))
        << c.host << " " << c.origin;
  }
  // The absolute form of the target names a host too.
  const std::string absolute =
      "POST http://[::1]evil.test/print HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Length: " +
      std::to_string(job.size()) + "\r\n\r\n" + job;
  EXPECT_EQ(fetch(server.port(), absolute).status, 403);
  // Three rows of the table expect 200, and the absolute target must not have added a fourth job.
  EXPECT_EQ(printer.jobs().size(), 3u);
}

TEST_F(Print, AnAnnouncedBodyCommitsMemoryOnlyAsItArrives) {
  // Several idle connections, each announcing 16 GiB and sending the start of a job. On Windows
  // memory reserved up front would count against the machine's commit limit for as long as
  // they stay.
  const std::size_t before = platform::ReservedBuffer::committedInProcess();
  const long dataBefore = vmDataKiB();
  // The job is 41 characters of JSON followed by 50000 of data, 50041 bytes, and its string is
  // never closed.
  const std::string start =
      R"({"ip":"10.0.0.7","port":9100,"data_b64":")" + std::string(50000, 'Q');
  // Clients are kept in the vector so that all four connections stay open while memory is
  // measured.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    clients.back()->send(
        "POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 17179869184"
        "\r\n\r\n" +
        start);
  }
  // The bytes that came are held, and little more.
  const auto committed = [&] { return platform::ReservedBuffer::committedInProcess() - before; };
  // The server reads on its own thread, so the test polls for up to 5 seconds, 500 rounds of 10
  // ms, and leaves early once four starts, 200164 bytes, are committed.
  for (int i = 0; i < 500 && committed() < 4 * start.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // any stragglers
  // Guards the upper bound that follows: if nothing had been read into the buffers, that one would
  // hold without proving anything.
  EXPECT_GE(committed(), start.size());
  // Allows each of the four connections its received bytes, one commit step of rounding and
  // another 64 KiB.
  EXPECT_LE(committed(), 4 * (start.size() + platform::ReservedBuffer::kCommitStep + 64 * 1024));
  if (dataBefore >= 0) {
    // The limit is 256 MiB, far below the 64 GiB the four requests announce together, so
    // committing even one announced length would show.
    EXPECT_LT(vmDataKiB() - dataBefore, 256 * 1024);  // KiB
  }
  clients.clear();
  // None of the bodies was complete, so leaving early must not have started a print.
  EXPECT_TRUE(printer.jobs().empty());
}

TEST_F(Print, RefusedRequestsLeaveTheirBodyUnread) {
  // The refusal comes before the body: a client that waits for 100 Continue never sends it.
  Client client(server.port());
  // read returns on an interim 100, so a status of 403 also shows that the server did not ask for
  // the body first.
  const Response r = client.exchange(
      "POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: null\r\nExpect: 100-continue\r\n"
      "Content-Length: 50\r\n\r\n");
  EXPECT_EQ(r.status, 403);
  // The 50 announced bytes were never sent, so the connection could not carry another request; the
  // server has to end it.
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(Print, ConcurrentRequestsPrintAtTheSameTime) {
  // Each print stays active for 300 ms, long enough for the second request to arrive during the
  // first.
  printer.pause(std::chrono::milliseconds(300));
  const std::string job = request("POST", "/print", R"({"ip":"h","port":1,"data_b64":"x"})");
  Client a(server.port()), b(server.port());
  // Both requests go out before either reply is read; an exchange on a would finish its print
  // before b had sent anything.
  a.send(job);
  b.send(job);
  EXPECT_EQ(a.read().status, 200);
  EXPECT_EQ(b.read().status, 200);
  // A server that handled prints one after the other would still answer 200 twice, but the highest
  // count would be 1.
  EXPECT_EQ(printer.maxActive(), 2);
}

TEST_F(Print, AClientLeavingDoesNotStopThePrint) {
  // The pause leaves time to close the connection while the print is still running.
  printer.pause(std::chrono::milliseconds(100));
  {
    Client gone(server.port());
    // The client leaves only once the recorder has the job. Closing sooner could end the request
    // before its print began, which is another case.
    gone.send(request("POST", "/print", R"({"ip":"h","port":1,"data_b64":"x"})"));
    while (printer.jobs().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gone.close();
  }
  // Waits up to 2 seconds. The finished count rises after the pause, so it shows that the print
  // ran to its end and was not dropped with the connection.
  for (int i = 0; i < 200 && printer.finished() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(printer.finished(), 1);
  // The loop that served the lost connection must still answer others.
  EXPECT_EQ(fetch(server.port(), request("GET", "/health")).body, "ok");
}

// The bound on what unfinished local requests hold, lowered for one test.
class RequestMemoryBound {
 public:
  // The limit is shared by the whole process, so the old value is kept and the destructor puts it
  // back, also when an ASSERT leaves the test early.
  explicit RequestMemoryBound(std::size_t bytes) : saved_(RequestMemory::limit()) {
    RequestMemory::setLimit(bytes);
  }
  ~RequestMemoryBound() { RequestMemory::setLimit(saved_); }

 private:
  std::size_t saved_;
};

// Waits up to 5 seconds for the total to reach zero. Closing a client is not enough, as the server
// notices it and gives the memory back on its own thread.
bool heldMemoryReturns() {
  for (int i = 0; i < 500 && RequestMemory::total() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return RequestMemory::total() == 0;
}

TEST_F(Print, UnfinishedRequestsHoldNoMoreMemoryThanTheBound) {
  // The bound is 4 MiB. It is declared before the clients, so it is restored after they are
  // destroyed.
  RequestMemoryBound bound(4 << 20);
  // This reply has no Content-Length, so the client reads its body until the server closes. It has
  // no Date either, and raw is compared just as it came.
  const std::string refusal =
      "HTTP/1.1 503 Service Unavailable: local requests hold too much memory\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "503 Service Unavailable: local requests hold too much memory";
  // Heads of 600 KiB that never end: each holds its bytes and their parsed copy. Two fit.
  std::vector<std::unique_ptr<Client>> heads;
  int refused = 0;
  for (int i = 0; i < 6; ++i) {
    heads.push_back(std::make_unique<Client>(server.port()));
    // The head lacks its final blank line, so the server must go on holding it and waiting for
    // more.
    heads.back()->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " +
                       std::string(600 << 10, 'a'));
    // Silence for 200 ms is taken to mean that the head was accepted and is being held. Bytes that
    // do arrive stay in the client's buffer for the read below.
    if (heads.back()->replyWithin(std::chrono::milliseconds(200))) {
      EXPECT_EQ(heads.back()->read().raw, refusal);
      ++refused;
    }
    // Checked after every connection, so a passing excess that later shrinks is more likely to be
    // seen than with one check at the end.
    EXPECT_LE(RequestMemory::total(), RequestMemory::limit());
  }
  EXPECT_GE(refused, 3);
  // What fits an idle connection's buffer still goes through; a job, which needs room for its
  // body, waits for memory to come back.
  const std::string small = R"({"ip":"10.0.0.7","port":9100,"data_b64":"QUJD"})";
  const std::string busy = errorReply("HTTP/1.1 503 Service Unavailable",
                                      "service unavailable: local requests hold too much memory");
  // The expected bytes are the plain error reply with Connection: close put in as its last field,
  // just before the blank line.
  const std::string busyAndClosed = busy.substr(0, busy.find("\r\n\r\n")) +
                                    "\r\nConnection: close" + busy.substr(busy.find("\r\n\r\n"));
  EXPECT_EQ(fetch(server.port(), request("GET", "/health")).body, "ok");
  EXPECT_EQ(fetch(server.port(), request("POST", "/print", small)).raw, busyAndClosed);

  // Destroying the clients closes their sockets, which lets the server drop the unfinished heads.
  heads.clear();
  // An ASSERT, as the job below can succeed only with the memory back.
  ASSERT_TRUE(heldMemoryReturns());
  EXPECT_EQ(fetch(server.port(), request("POST", "/print", small)).status, 200);
  // A body that would pass the bound on its own: refused, its connection closed, its memory
  // given back.
  const std::string big =
      R"({"ip":"10.0.0.7","port":9100,"data_b64":")" + std::string(6 << 20, 'Q') + "\"}";
  Client client(server.port());
  // The 6 MiB of data exceed the 4 MiB bound even with nothing else held. The text is the same as
  // for a small job that finds no room.
  EXPECT_EQ(client.exchange(request("POST", "/print", big)).raw, busyAndClosed);
  EXPECT_TRUE(heldMemoryReturns());
  // The one job is the small request sent after the memory came back; neither refused request may
  // have printed.
  EXPECT_EQ(printer.jobs().size(), 1u);
}

// An address, or any text from outside, quoted in a reply is cut: a 20 MiB address must not
// come back as a 20 MiB reply (or log line).
TEST_F(Print, AnOverlongAddressIsCutInTheReply) {
  // 20 MiB of h with a distinct ending, so the reply can show that both the start and the end of
  // the text survive the cut.
  const std::string address = std::string(20 << 20, 'h') + ".example";
  printer.answer(job::PrintOutcome{job::PrintOutcome::Kind::ConnectFailed,
                                   "dial tcp: lookup " + address + ": no such host"});
  const std::string job = R"({"ip":")" + address + R"(","port":9100,"data_b64":"QUJD"})";
  const Response r = fetch(server.port(), request("POST", "/print", job));
  EXPECT_EQ(r.status, 502);
  // Prefix, both kept ends, the note about what was left out and the newline must fit in fewer
  // than 1200 bytes.
  EXPECT_LT(r.body.size(), 1200u);
  EXPECT_TRUE(r.body.starts_with("print failed: dial tcp: lookup hhhh")) << r.body.substr(0, 40);
  // A size limit alone would also accept a silent cut; the reply has to say that bytes are
  // missing.
  EXPECT_NE(r.body.find(" bytes left out]..."), std::string::npos);
  // The reason a lookup failed stands at the end of the message, so the cut must fall in the
  // middle.
  EXPECT_TRUE(r.body.ends_with(".example: no such host\n"));
}

}  // namespace
}  // namespace tovarek::localhttp::testing
