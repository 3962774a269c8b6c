// Full TLS sessions against an in-process OpenSSL server, with a private CA made by the openssl
// command and trusted through SSL_CERT_FILE (and an empty SSL_CERT_DIR), as OpenSSL's default
// verify paths allow. The Windows build's sessions are proven end to end, under Wine.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link/tls/start_tls.hpp"
#include "loopback.hpp"

namespace tovarek {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;

// ---- certificates -------------------------------------------------------------------------------

fs::path pkiDir;

// Runs in pkiDir, so commands can use bare file names, and pkiDir must be set first. A failing
// ASSERT_* returns from this function only; the caller goes on.
void run(const std::string& command) {
  std::string line = "cd '" + pkiDir.string() + "' && " + command + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << command;
}

// Leaves name.key and a self-signed name.pem in pkiDir. Both CAs are made alike; what makes one
// trusted is only that SSL_CERT_FILE names it.
void makeCa(const std::string& name) {
  run("openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj '/CN=" + name +
      "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
      " -keyout " +
      name + ".key -out " + name + ".pem");
}

// The CA's files must exist already. Every leaf has the subject localhost, so the names that
// differ between leaves are in sans.
void makeLeaf(const std::string& name, const std::string& ca, const std::string& sans) {
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it. The extensions go in at signing, through -extfile, and not through the
  // request.
  std::ofstream(pkiDir / (name + ".ext"))
      << "subjectAltName=" << sans << "\nextendedKeyUsage=serverAuth\n";
  run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + name + ".key -out " +
      name + ".csr");
  run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
      ".key -CAcreateserial -days 825 -extfile " + name + ".ext -out " + name + ".pem");
}

// Made once, before any test: OpenSSL reads SSL_CERT_FILE when the first context is made.
class Pki : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/tovarek-tls-XXXXXX";
    // mkdtemp writes the final name over the X's, so the pattern must be a writable array.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    pkiDir = pattern;
    // Stands in for the system's certificate directory, so that CAs installed on the machine
    // cannot make a test pass or fail.
    fs::create_directory(pkiDir / "empty");
    makeCa("ca");
    makeCa("stranger-ca");
    // One certificate serves many cases: plain names, a whole-label wildcard, a partial wildcard
    // that the client must not accept, and addresses, which are entries of their own kind.
    makeLeaf("server", "ca",
             "DNS:localhost,DNS:backend.test,DNS:*.wild.test,DNS:b*z.partial.test,"
             "IP:127.0.0.1,IP:::1");
    makeLeaf("stranger", "stranger-ca", "DNS:localhost");
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost -keyout self.key -out self.pem");
    setenv("SSL_CERT_FILE", (pkiDir / "ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", (pkiDir / "empty").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(pkiDir); }
};

// Registered during static initialization, so it is in place before the tests run. GoogleTest owns
// and deletes the object; the variable exists only to make the call happen.
const auto* const pki = ::testing::AddGlobalTestEnvironment(new Pki);

// ---- the server ---------------------------------------------------------------------------------

struct Seen {
  std::string sni;
  bool offeredAlpn = false;
  bool sentCertificate = false;
};

// OpenSSL's callbacks hold a pointer to seen_, and wrapped streams use context_, so a Server must
// stay where it is and outlive its streams. Tests that loop make a new one for each case, which
// starts with a clean Seen.
class Server {
 public:
  // cert is a base name: "server" loads server.pem and server.key. A maxVersion of 0 leaves the
  // library's own upper limit.
  explicit Server(const std::string& cert, int maxVersion = 0)
      : context_(ssl::context::tls_server) {
    context_.use_certificate_chain_file((pkiDir / (cert + ".pem")).string());
    context_.use_private_key_file((pkiDir / (cert + ".key")).string(), ssl::context::pem);
    SSL_CTX* ctx = context_.native_handle();
    if (maxVersion) SSL_CTX_set_max_proto_version(ctx, maxVersion);
    SSL_CTX_set_tlsext_servername_arg(ctx, &seen_);
    // The plus turns the captureless lambda into the plain function pointer OpenSSL takes; its
    // state comes in through arg.
    SSL_CTX_set_tlsext_servername_callback(
        ctx, +[](SSL* s, int*, void* arg) {
          const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
          static_cast<Seen*>(arg)->sni = name ? name : "";
          return SSL_TLSEXT_ERR_OK;
        });
    // OpenSSL calls this only when the client sends the ALPN extension, so being called is the
    // finding. NOACK lets the handshake go on with no protocol chosen.
    SSL_CTX_set_alpn_select_cb(
        ctx,
        +[](SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned int,
            void* arg) {
          static_cast<Seen*>(arg)->offeredAlpn = true;
          return SSL_TLSEXT_ERR_NOACK;
        },
        &seen_);
    // Ask for a client certificate without requiring one: the client must send none.
    SSL_CTX_set_verify(
        ctx, SSL_VERIFY_PEER, +[](int, X509_STORE_CTX*) { return 1; });
  }

  ssl::stream<tcp::socket> wrap(tcp::socket socket) { return {std::move(socket), context_}; }

  // Reports failure as false rather than by throwing: an exception would make the && operator
  // cancel the client's handshake, whose error text the tests want to see.
  static asio::awaitable<bool> handshake(ssl::stream<tcp::socket>& stream) {
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kAwait);
    co_return !ec;
  }

  // Call it after the handshake, when the client has had its chance to send a certificate. The
  // certificate pointer is an owned reference, and X509_free accepts null.
  Seen seen(ssl::stream<tcp::socket>& stream) {
    X509* cert = SSL_get_peer_certificate(stream.native_handle());
    seen_.sentCertificate = cert != nullptr;
    X509_free(cert);
    return seen_;
  }

 private:
  ssl::context context_;
  Seen seen_;
};

using TlsResult = Result<std::unique_ptr<net::ByteStream>>;

// ---- tests --------------------------------------------------------------------------------------

TEST(TlsSession, ChecksTheCertificateAgainstTheServerName) {
  // The wildcard *.wild.test stands for exactly one label: a.wild.test matches, while
  // a.b.wild.test has one too many and wild.test one too few. In rows that fail, sni is null
  // because it is not compared.
  struct Case {
    const char* cert;
    const char* name;
    const char* failure;  // after "tls: certificate verify failed: "; null when it connects
    const char* sni;      // what the server saw
  } cases[] = {
      {"server", "localhost", nullptr, "localhost"},
      {"server", "LocalHost", nullptr, "LocalHost"},
      {"server", "backend.test.", nullptr, "backend.test"},
      {"server", "a.wild.test", nullptr, "a.wild.test"},
      {"server", "127.0.0.1", nullptr, ""},  // an address is never sent as SNI
      {"server", "[::1]", nullptr, ""},
      {"server", "other.test", "hostname mismatch", nullptr},
      {"server", "a.b.wild.test", "hostname mismatch", nullptr},
      {"server", "wild.test", "hostname mismatch", nullptr},
      {"server", "baz.partial.test", "hostname mismatch", nullptr},
      {"server", "127.0.0.2", "IP address mismatch", nullptr},
      {"server", "::2", "IP address mismatch", nullptr},
      {"stranger", "localhost", "unable to get local issuer certificate", nullptr},
      {"self", "localhost", "self-signed certificate", nullptr},
  };
  for (const auto& c : cases) {
    Server server(c.cert);
    // runBounded keeps this lambda until the run is over, so the references it captured stay valid
    // across the coroutine's suspensions.
    bool ended = runBounded([&]() -> asio::awaitable<void> {
      auto pair = co_await connectedPair();
      auto peer = server.wrap(std::move(pair.peer));
      // Both handshakes must run together, as each waits for the other's messages.
      auto [client, served] =
          co_await (startTls(std::move(pair.client), c.name) && Server::handshake(peer));
      if (!c.failure) {
        EXPECT_TRUE(client.ok()) << c.name << ": " << (client.ok() ? "" : client.error());
        EXPECT_TRUE(served) << c.name;
        Seen seen = server.seen(peer);
        EXPECT_EQ(seen.sni, c.sni) << c.name;
        EXPECT_FALSE(seen.offeredAlpn) << c.name;
        EXPECT_FALSE(seen.sentCertificate) << c.name;
      } else {
        EXPECT_FALSE(client.ok()) << c.name;
        if (!client.ok()) {
          EXPECT_EQ(client.error(), std::string("tls: certificate verify failed: ") + c.failure)
              << c.cert << " as " << c.name;
        }
      }
    });
    EXPECT_TRUE(ended) << c.name;
  }
}

// An echoing server: what goes out comes back, read and written at the same time, then the
// server ends the stream its way.
TEST(TlsSession, CarriesDataBothWaysAtOnceAndReadsThePeersEndAsEof) {
  struct Case {
    const char* what;
    int maxVersion;
    bool closeNotify;  // else the server just drops TCP
  } cases[] = {
      {"TLS 1.3, close_notify", 0, true},
      {"TLS 1.2, bare TCP close", TLS1_2_VERSION, false},
  };
  // 1 MiB is far more than one TLS record of at most 16384 bytes, so the data crosses at least 64
  // of them.
  constexpr std::size_t kTotal = 1 << 20;
  for (const auto& c : cases) {
    Server server("server", c.maxVersion);
    bool ended = runBounded([&]() -> asio::awaitable<void> {
      auto pair = co_await connectedPair();
      auto peer = server.wrap(std::move(pair.peer));
      auto [client, served] =
          co_await (startTls(std::move(pair.client), "localhost") && Server::handshake(peer));
      EXPECT_TRUE(client.ok() && served) << c.what;
      if (!client.ok() || !served) co_return;
      net::ByteStream& stream = **client;

      std::vector<char> out(kTotal);
      // i * 7 alone would repeat every 256 bytes. Adding i / 999 shifts the pattern, so lost or
      // swapped blocks show: byte 998 is 6986 mod 256 = 74, and byte 999 is 6994 mod 256 = 82, a
      // step of 8 instead of 7.
      for (std::size_t i = 0; i < kTotal; ++i) out[i] = static_cast<char>(i * 7 + i / 999);
      auto echo = [&]() -> asio::awaitable<bool> {
        std::vector<char> buf(kTotal);
        // Reads the full amount before echoing it; on a short read, n limits the echo to what
        // arrived.
        auto [ec, n] = co_await asio::async_read(peer, asio::buffer(buf), kAwait);
        co_await asio::async_write(peer, asio::buffer(buf.data(), n), kAwait);
        if (c.closeNotify) {
          co_await peer.async_shutdown(kAwait);  // ends when the client drops the connection
        } else {
          peer.next_layer().close();
        }
        co_return !ec;
      };
      auto receive = [&]() -> asio::awaitable<std::vector<char>> {
        std::vector<char> in;
        // Smaller than a full record, so the rest of a decrypted record must be handed out by
        // later reads.
        char buf[5000];
        for (;;) {
          auto [ec, n] = co_await stream.readSome(asio::buffer(buf));
          if (ec) {
            EXPECT_EQ(ec, asio::error::eof) << c.what << ": " << ec.message();
            auto [again, none] = co_await stream.readSome(asio::buffer(buf));  // and stays so
            EXPECT_EQ(again, asio::error::eof) << c.what;
            // In the close_notify case the server's shutdown is still waiting for the client;
            // without this close, echo() would not end and the run would hit its time limit.
            stream.close();
            co_return in;
          }
          in.insert(in.end(), buf, buf + n);
        }
      };
      // receive() has a read pending while writeAll() is still sending, so the stream must allow
      // one of each at a time.
      auto [wrote, in, served2] =
          co_await (stream.writeAll(asio::buffer(out)) && receive() && echo());
      EXPECT_TRUE(served2) << c.what;
      EXPECT_FALSE(wrote.first) << c.what;
      EXPECT_EQ(wrote.second, kTotal) << c.what;
      // Compared inside EXPECT_TRUE so that a mismatch prints the size and not a million bytes.
      EXPECT_TRUE(in == out) << c.what << ": " << in.size() << " bytes back";
    });
    EXPECT_TRUE(ended) << c.what;
  }
}

// The server sends no data, so only close() can end the pending read, and that one must report
// operation_aborted. For later reads and writes any error will do.
TEST(TlsSession, CloseFailsAPendingReadAtOnceAndEveryLaterOne) {
  Server server("server");
  bool ended = runBounded([&]() -> asio::awaitable<void> {
    auto pair = co_await connectedPair();
    auto peer = server.wrap(std::move(pair.peer));
    auto [client, served] =
        co_await (startTls(std::move(pair.client), "localhost") && Server::handshake(peer));
    EXPECT_TRUE(client.ok() && served);
    if (!client.ok()) co_return;
    net::ByteStream& stream = **client;

    // The delay lets the read below get under way before close() is called.
    asio::steady_timer soon(co_await asio::this_coro::executor, 20ms);
    auto closer = [&]() -> asio::awaitable<void> {
      co_await soon.async_wait(kAwait);
      stream.close();
      stream.close();  // harmless
    };
    char buf[64];
    auto read = co_await (stream.readSome(asio::buffer(buf)) && closer());
    EXPECT_EQ(read.first, asio::error::operation_aborted);
    auto [again, n] = co_await stream.readSome(asio::buffer(buf));
    EXPECT_TRUE(again);
    auto [write, m] = co_await stream.writeAll(asio::buffer(buf, 1));
    EXPECT_TRUE(write);
    // The server's read must end too, which shows that close() reached the connection and not just
    // the client's object.
    auto [peerEc, k] = co_await peer.async_read_some(asio::buffer(buf), kAwait);
    EXPECT_TRUE(peerEc);
  });
  EXPECT_TRUE(ended);
}

// OpenSSL keeps the rest of a record it has decrypted; none of it may come out after close().
TEST(TlsSession, CloseDropsDataAlreadyDecrypted) {
  Server server("server");
  bool ended = runBounded([&]() -> asio::awaitable<void> {
    auto pair = co_await connectedPair();
    auto peer = server.wrap(std::move(pair.peer));
    auto [client, served] =
        co_await (startTls(std::move(pair.client), "localhost") && Server::handshake(peer));
    EXPECT_TRUE(client.ok() && served);
    if (!client.ok()) co_return;
    net::ByteStream& stream = **client;

    co_await asio::async_write(peer, asio::buffer(std::string("waiting")), kAwait);
    char one;
    // Takes the "w" of "waiting" and leaves six decrypted bytes behind in OpenSSL.
    auto [first, n] = co_await stream.readSome(asio::buffer(&one, 1));
    EXPECT_FALSE(first);
    stream.close();
    char rest[16];
    // Has room for those six bytes, so the zero count shows they were held back.
    auto [after, m] = co_await stream.readSome(asio::buffer(rest));
    EXPECT_TRUE(after);
    EXPECT_EQ(m, 0u);
  });
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tovarek
