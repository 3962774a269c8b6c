// tls_probe: opens a TLS connection the way the agent opens its back-end connection and proves
// it carries data. For the end-to-end tests, on Linux and (under Wine) on Windows.
//
//   tls_probe ADDRESS PORT SERVER-NAME [--bulk BYTES] [--eof]
//
// Connects to ADDRESS:PORT (an IP literal), runs the TLS handshake for SERVER-NAME, then either
// writes one line and prints the line that comes back ("ANSWER <line>"), or with --bulk writes
// BYTES bytes while reading as many back and checks that they match (an echoing peer). With
// --eof it then reads on until the peer ends the stream. Prints "OK" and exits 0, or prints
// "FAIL <text>" and exits 1.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link/tls/start_tls.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
namespace net = tovarek::net;

namespace {

struct Options {
  std::string address;
  unsigned short port = 0;
  std::string serverName;
  std::size_t bulk = 0;
  bool eof = false;
};

int outcome = 1;

void fail(const std::string& text) {
  std::printf("FAIL %s\n", text.c_str());
  outcome = 1;
}

unsigned char patternAt(std::size_t i) {
  return static_cast<unsigned char>((i * 131 + i / 251) & 0xff);
}

asio::awaitable<bool> writeBulk(net::ByteStream& stream, std::size_t total) {
  std::vector<unsigned char> chunk(100000);
  for (std::size_t done = 0; done < total;) {
    std::size_t n = std::min(chunk.size(), total - done);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = patternAt(done + i);
    auto [ec, written] = co_await stream.writeAll(asio::buffer(chunk.data(), n));
    if (ec) {
      fail("write: " + ec.message());
      co_return false;
    }
    done += written;
  }
  co_return true;
}

asio::awaitable<bool> readBulk(net::ByteStream& stream, std::size_t total) {
  std::vector<unsigned char> chunk(7000);  // odd size: records end mid-buffer
  for (std::size_t done = 0; done < total;) {
    std::size_t room = std::min(chunk.size(), total - done);
    auto [ec, n] = co_await stream.readSome(asio::buffer(chunk.data(), room));
    if (ec) {
      fail("read: " + ec.message());
      co_return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (chunk[i] != patternAt(done + i)) {
        fail("data differs at byte " + std::to_string(done + i));
        co_return false;
      }
    }
    done += n;
  }
  co_return true;
}

asio::awaitable<bool> exchangeLine(net::ByteStream& stream) {
  static const char line[] = "tovarek probe\n";
  auto [ec, n] = co_await stream.writeAll(asio::buffer(line, sizeof line - 1));
  if (ec) {
    fail("write: " + ec.message());
    co_return false;
  }
  std::string answer;
  char c = 0;
  while (answer.empty() || answer.back() != '\n') {
    auto [readEc, got] = co_await stream.readSome(asio::buffer(&c, 1));
    if (readEc) {
      fail("read: " + readEc.message());
      co_return false;
    }
    answer.push_back(c);
  }
  answer.pop_back();
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  std::printf("ANSWER %s\n", answer.c_str());
  co_return true;
}

asio::awaitable<void> probe(Options options) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(options.address, ec);
  if (ec) {
    fail("bad address: " + options.address);
    co_return;
  }
  tcp::socket socket(ex);
  std::tie(ec) = co_await socket.async_connect(tcp::endpoint(address, options.port),
                                               asio::as_tuple(asio::use_awaitable));
  if (ec) {
    fail("connect: " + ec.message());
    co_return;
  }
  auto tls = co_await tovarek::startTls(std::move(socket), options.serverName);
  if (!tls) {
    fail(tls.error());
    co_return;
  }
  net::ByteStream& stream = **tls;

  if (options.bulk > 0) {
    auto [wrote, read] =
        co_await (writeBulk(stream, options.bulk) && readBulk(stream, options.bulk));
    if (!wrote || !read) co_return;
  } else if (!co_await exchangeLine(stream)) {
    co_return;
  }

  if (options.eof) {
    char sink[4096];
    for (;;) {
      auto [readEc, n] = co_await stream.readSome(asio::buffer(sink));
      if (readEc == asio::error::eof) break;
      if (readEc) {
        fail("read: " + readEc.message());
        co_return;
      }
    }
    std::printf("EOF\n");
  }
  stream.close();
  std::printf("OK\n");
  outcome = 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tls_probe ADDRESS PORT SERVER-NAME [--bulk BYTES] [--eof]\n");
    return 2;
  }
  Options options;
  options.address = argv[1];
  options.port = static_cast<unsigned short>(std::atoi(argv[2]));
  options.serverName = argv[3];
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--bulk") == 0 && i + 1 < argc) {
      options.bulk = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--eof") == 0) {
      options.eof = true;
    } else {
      std::fprintf(stderr, "tls_probe: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  asio::io_context io;
  asio::co_spawn(io, probe(options), asio::detached);
  io.run();
  std::fflush(stdout);
  return outcome;
}
