// Every input as a dial target with no time left, so that nothing goes on the network and no
// name is looked up: splitting, the port, IP literals with zones. The dial must fail with one of
// the texts of its first steps, naming the target, the port or the host as the input has them.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "net/dial_detail.hpp"

namespace {

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static boost::asio::io_context io;
  const std::string target(reinterpret_cast<const char*>(data), size);
  const auto noLookup = [](const std::string&) -> tovarek::platform::NameLookup { std::abort(); };
  std::optional<tovarek::Result<boost::asio::ip::tcp::socket>> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await tovarek::net::dial_detail::dialTcp(
            target, std::chrono::steady_clock::now() - std::chrono::seconds(1), noLookup));
      },
      boost::asio::detached);
  io.run();
  io.restart();
  if (!out || out->ok()) std::abort();
  const std::string& e = out->error();
  const bool known = startsWith(e, "dial tcp: address " + target + ": ") ||
                     (startsWith(e, "dial tcp: address ") && e.ends_with(": invalid port")) ||
                     (startsWith(e, "dial tcp: lookup ") && e.ends_with(": i/o timeout")) ||
                     (startsWith(e, "dial tcp ") && e.ends_with(": i/o timeout"));
  if (!known) std::abort();
  return 0;
}
