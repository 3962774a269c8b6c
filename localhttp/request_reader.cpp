#include "localhttp/request_reader.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <string>
#include <vector>

namespace tovarek::localhttp {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

HeadFault headFault(const error_code& ec) {
  if (ec == http::error::header_limit) return HeadFault::TooLarge;
  if (ec == http::error::bad_field) return HeadFault::InvalidName;
  if (ec == http::error::bad_value) return HeadFault::InvalidValue;
  return HeadFault::Malformed;
}

}  // namespace

struct RequestReader::Impl {
  // The head's texts, as offsets into `storage` until the head is complete: appending may move
  // the storage.
  struct Span {
    std::size_t offset = 0, size = 0;
  };

  class Parser final : public http::basic_parser<true> {
   public:
    explicit Parser(Impl& owner) : owner_(owner) { body_limit(boost::none); }

    std::string_view piece;

   private:
    // Beast's string_view converts to std::string_view.
    void on_request_impl(http::verb, string_view method, string_view target, int version,
                         error_code&) override {
      owner_.method = owner_.keep(method);
      owner_.target = owner_.keep(target);
      if (!owner_.versionSeen) {
        owner_.head.major = version / 10;
        owner_.head.minor = version % 10;
      }
    }
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
      if (owner_.headDone) return;  // trailer fields of a chunked body: not ours to use
      owner_.fields.push_back({owner_.keep(name), owner_.keep(value)});
    }
    void on_header_impl(error_code&) override { owner_.finishHead(); }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override {
      piece = body;
      return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
      piece = body;
      return body.size();
    }
    void on_finish_impl(error_code&) override {}

    Impl& owner_;
  };

  std::optional<Parser> parser;
  RequestHead head;
  std::string storage;
  Span method, target;
  std::vector<std::pair<Span, Span>> fields;
  bool begun = false;
  bool versionSeen = false;
  bool headDone = false;
  std::size_t headUsed = 0;
  std::size_t lineScanned = 0;

  Span keep(std::string_view text) {
    Span s{storage.size(), text.size()};
    storage.append(text);
    return s;
  }
  std::string_view view(Span s) const { return std::string_view(storage).substr(s.offset, s.size); }

  void finishHead() {
    headDone = true;
    head.method = view(method);
    head.target = view(target);
    head.fields.clear();
    for (const auto& [n, v] : fields) head.fields.push_back({view(n), view(v)});
  }

  // Beast reads 1.0 and 1.1 only. Any other well-formed version is noted here and the head is
  // parsed as 1.1, so that the server can answer it as a version it does not support (or as
  // the HTTP/2 preface) instead of as a malformed line.
  void noteVersion(std::span<char> bytes) {
    const std::string_view text(bytes.data(), std::min(bytes.size(), kHeadLimit));
    const auto lf = text.find('\n', lineScanned);
    if (lf == std::string_view::npos) {
      lineScanned = text.size();  // the line's start stays put until it is complete
      return;
    }
    versionSeen = true;
    if (lf < 10 || text[lf - 1] != '\r') return;
    char* v = bytes.data() + lf - 10;  // " HTTP/x.y\r"
    if (std::string_view(v, 6) != " HTTP/" || !isDigit(v[6]) || v[7] != '.' || !isDigit(v[8])) {
      return;
    }
    head.major = v[6] - '0';
    head.minor = v[8] - '0';
    if (head.major != 1 || head.minor > 1) {
      v[6] = '1';
      v[8] = '1';
    }
  }
};

RequestReader::RequestReader() : impl_(std::make_unique<Impl>()) { start(); }
RequestReader::~RequestReader() = default;

void RequestReader::start() {
  auto& m = *impl_;
  m.parser.emplace(m);
  // Field views are rebuilt for each head; the vector keeps its room.
  m.head.fields.clear();
  m.head.method = m.head.target = {};
  m.head.major = m.head.minor = 1;
  // Keep the storage unless a huge head grew it.
  if (m.storage.capacity() > 4096) std::string().swap(m.storage);
  m.storage.clear();
  if (m.fields.capacity() > 64) decltype(m.fields)().swap(m.fields);
  if (m.head.fields.capacity() > 64) std::vector<Field>().swap(m.head.fields);
  m.fields.clear();
  m.begun = m.versionSeen = m.headDone = false;
  m.headUsed = 0;
  m.lineScanned = 0;
}

RequestReader::Step RequestReader::put(std::span<char> bytes) {
  auto& m = *impl_;
  auto& parser = *m.parser;
  error_code ec;
  Step step;
  if (!m.headDone) {
    std::size_t skipped = 0;
    if (!m.begun) {
      // Blank lines before a request are allowed and ignored.
      while (bytes.size() - skipped >= 2 && bytes[skipped] == '\r' && bytes[skipped + 1] == '\n') {
        skipped += 2;
      }
      const auto rest = bytes.size() - skipped;
      if (rest == 0 || (rest == 1 && bytes[skipped] == '\r')) {
        step.consumed = skipped;
        return step;
      }
      m.begun = true;
    }
    const auto rest = bytes.subspan(skipped);
    if (!m.versionSeen) m.noteVersion(rest);
    parser.header_limit(static_cast<std::uint32_t>(kHeadLimit - m.headUsed));
    const std::size_t n = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    m.headUsed += n;
    step.consumed = skipped + n;
    if (ec == http::error::need_more) return step;
    if (ec) {
      step.kind = Step::Kind::HeadFault;
      step.fault = headFault(ec);
      // Beast stops at the start of the field it cannot read. A line without a colon is no
      // field at all rather than one with a bad name.
      if (ec == http::error::bad_field) {
        const std::string_view line(rest.data() + n, rest.size() - n);
        if (line.substr(0, line.find('\n')).find(':') == std::string_view::npos) {
          step.fault = HeadFault::Malformed;
        }
      }
      return step;
    }
    if (m.headDone) step.kind = Step::Kind::Head;
    return step;
  }

  for (;;) {
    if (parser.is_done()) {
      step.kind = Step::Kind::End;
      return step;
    }
    const auto rest = bytes.subspan(step.consumed);
    if (rest.empty()) return step;
    parser.piece = {};
    const std::size_t n = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    step.consumed += n;
    if (ec == http::error::need_more) return step;
    if (ec) {
      step.kind = Step::Kind::BodyFault;
      step.bodyFault = "malformed chunked encoding";
      return step;
    }
    if (!parser.piece.empty()) {
      step.kind = Step::Kind::Piece;
      step.piece = parser.piece;
      return step;
    }
    if (n == 0) return step;
  }
}

RequestReader::Step RequestReader::putEof() {
  auto& m = *impl_;
  Step step;
  if (!m.begun) return step;
  if (!m.headDone) {
    step.kind = Step::Kind::HeadFault;
    step.fault = HeadFault::Malformed;
    return step;
  }
  if (m.parser->is_done()) {
    step.kind = Step::Kind::End;
    return step;
  }
  step.kind = Step::Kind::BodyFault;
  step.bodyFault = "unexpected EOF";
  return step;
}

const RequestHead& RequestReader::head() const { return impl_->head; }
bool RequestReader::begun() const { return impl_->begun; }
bool RequestReader::bodyDone() const { return impl_->headDone && impl_->parser->is_done(); }
bool RequestReader::chunked() const { return impl_->headDone && impl_->parser->chunked(); }

std::optional<std::uint64_t> RequestReader::bodyRemaining() const {
  if (!impl_->headDone) return std::nullopt;
  if (impl_->parser->is_done()) return 0;
  const auto left = impl_->parser->content_length_remaining();
  if (!left) return std::nullopt;
  return *left;
}

}  // namespace tovarek::localhttp
