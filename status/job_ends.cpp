#include "status/job_ends.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/control_escape.hpp"
#include "base/net_error.hpp"

namespace tovarek::status {
namespace {

// Line breaks in `text`, counted in one pass that the compiler turns into vector code: a job of
// hundreds of MiB costs a small part of what decoding it does.
std::size_t countLineBreaks(std::span<const char> text) {
  std::size_t n = 0;
  // Blocks of 255 bytes, so that each block's count fits the byte lanes it is summed in.
  while (!text.empty()) {
    const std::size_t block = std::min<std::size_t>(text.size(), 255);
    unsigned char inBlock = 0;
    for (std::size_t i = 0; i < block; ++i) {
      inBlock = static_cast<unsigned char>(inBlock + (int(text[i] == '\r') | int(text[i] == '\n')));
    }
    n += inBlock;
    text = text.subspan(block);
  }
  return n;
}

struct Telling {
  PrintFunction print;
  job::JobEnd::Source source;
  job::JobEndListener listener;
};

boost::asio::awaitable<job::PrintOutcome> tell(std::shared_ptr<const Telling> telling,
                                               std::string_view address, std::int64_t port,
                                               std::span<char> data) {
  job::JobEnd end;
  end.source = telling->source;
  end.printer = outsideText(joinHostPort(address, port));
  const std::size_t length = decodedLength(data);
  const auto start = std::chrono::steady_clock::now();
  job::PrintOutcome outcome = co_await telling->print(address, port, data);
  end.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  end.ok = outcome.printed();
  end.error = outcome.text;
  end.bytes = outcome.kind == job::PrintOutcome::Kind::BadData ? 0 : length;
  if (telling->listener) telling->listener(end);
  co_return outcome;
}

}  // namespace

std::size_t decodedLength(std::span<const char> text) {
  const std::size_t breaks = countLineBreaks(text);
  const std::size_t symbols = text.size() - breaks;
  std::size_t length = symbols / 4 * 3;
  // Padding: one or two '=' at the end, line breaks after them skipped.
  std::size_t pads = 0;
  for (std::size_t i = text.size(); i > 0 && pads < 2;) {
    const char c = text[--i];
    if (c == '\r' || c == '\n') continue;
    if (c != '=') break;
    ++pads;
  }
  return length >= pads ? length - pads : 0;
}

PrintFunction tellingJobEnds(PrintFunction print, job::JobEnd::Source source,
                             job::JobEndListener listener) {
  // Shared by every delivery under way, none of which depends on the function returned here
  // still being alive.
  auto telling =
      std::make_shared<const Telling>(Telling{std::move(print), source, std::move(listener)});
  return [telling](std::string_view address, std::int64_t port, std::span<char> data) {
    return tell(telling, address, port, data);
  };
}

}  // namespace tovarek::status
