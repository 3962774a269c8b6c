#pragma once
// The framing of one request, without I/O: feed it the bytes at hand and it says how many it
// took and what they made: more needed, a complete head, a piece of body, the body's end, or a
// fault. The head is copied into the reader's own storage, so the caller may move or drop the
// bytes it fed; a body piece points into the fed bytes and lives as long as they do.
// Boost.Beast's parser does the parsing; this adds what it leaves to its user: a head limit
// over the request line and the fields together, versions other than 1.0 and 1.1, and the
// blank lines a client may send before a request.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "localhttp/request_head.hpp"

namespace tovarek::localhttp {

// 1 MiB for the head, with 4 KiB of tolerance.
inline constexpr std::size_t kHeadLimit = (1u << 20) + 4096;

class RequestReader {
 public:
  struct Step {
    enum class Kind { NeedMore, Head, Piece, End, HeadFault, BodyFault };
    Kind kind = Kind::NeedMore;
    std::size_t consumed = 0;
    std::string_view piece;      // Piece
    HeadFault fault{};           // HeadFault
    std::string_view bodyFault;  // BodyFault: "unexpected EOF", "malformed chunked encoding"
  };

  RequestReader();
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Forgets the last request and waits for the next one.
  void start();

  // Feeds bytes; the head's version token may be rewritten in place. Call again with the
  // unconsumed rest and any new bytes while the step is NeedMore, Piece or Head.
  Step put(std::span<char> bytes);
  // The peer has closed its side.
  Step putEof();

  // Valid from the Head step until start().
  const RequestHead& head() const;
  // Whether any byte of a new request has come yet (blank lines before it do not count).
  bool begun() const;
  bool bodyDone() const;
  bool chunked() const;
  // Body bytes still to come, where the head said how many.
  std::optional<std::uint64_t> bodyRemaining() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovarek::localhttp
