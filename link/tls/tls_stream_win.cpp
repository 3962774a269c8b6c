// TLS over SChannel through SSPI. SChannel negotiates with the system's default versions and
// ciphers but validates nothing itself (manual validation): the server certificate is checked
// afterwards against the roots Windows trusts, away from the event loop (cert_check_win.cpp).

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The SSPI headers depend on their order and on these switches. SCH_CREDENTIALS (the only way
// to be offered TLS 1.3) is declared behind the first.
// clang-format off
#define SCHANNEL_USE_BLACKLISTS
#define SECURITY_WIN32
#include <windows.h>
#include <winternl.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>
// clang-format on

#include "link/tls/cert_check_win.hpp"
#include "link/tls/stream_util.hpp"
#include "link/tls/tls_client.hpp"
#include "net/await.hpp"
#include "net/thrown.hpp"
#include "platform/win_text.hpp"

namespace tovarek {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using net::kAwait;

// Received bytes are kept whole until a record is complete. One record is at most ~18 KiB;
// handshake flights may need several, and a peer that sends more than this without completing
// anything is not speaking TLS.
constexpr std::size_t kInitialInput = 20 * 1024;
constexpr std::size_t kMaxInput = 256 * 1024;
constexpr std::size_t kMinReadRoom = 4 * 1024;

constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_USE_SUPPLIED_CREDS | ISC_REQ_MANUAL_CRED_VALIDATION;

// ---- failure texts ------------------------------------------------------------------------------

// SSPI statuses in fixed English words (with the code, to look it up): the system's own message
// texts depend on the Windows language and are missing under Wine.
std::string statusText(SECURITY_STATUS status) {
  const char* word = nullptr;
  switch (status) {
    case SEC_E_ILLEGAL_MESSAGE:
      word = "illegal message";
      break;
    case SEC_E_ALGORITHM_MISMATCH:
      word = "no common protocol version or cipher";
      break;
    case SEC_E_UNSUPPORTED_FUNCTION:
      word = "unsupported protocol version";
      break;
    case SEC_E_DECRYPT_FAILURE:
      word = "decryption failed";
      break;
    case SEC_E_MESSAGE_ALTERED:
      word = "message altered";
      break;
    case SEC_E_INVALID_TOKEN:
      word = "invalid token";
      break;
    case SEC_E_CONTEXT_EXPIRED:
      word = "context expired";
      break;
    case SEC_E_INTERNAL_ERROR:
      word = "internal error";
      break;
    case SEC_E_INSUFFICIENT_MEMORY:
      word = "out of memory";
      break;
    case SEC_E_NO_CREDENTIALS:
      word = "no credentials";
      break;
    case SEC_E_UNKNOWN_CREDENTIALS:
      word = "unknown credentials";
      break;
    case SEC_E_INCOMPLETE_MESSAGE:
      word = "incomplete message";
      break;
    case SEC_E_WRONG_PRINCIPAL:
      word = "wrong principal";
      break;
    case SEC_E_CERT_UNKNOWN:
      word = "certificate unknown";
      break;
    case SEC_E_CERT_EXPIRED:
      word = "certificate expired";
      break;
    case SEC_E_UNTRUSTED_ROOT:
      word = "untrusted root";
      break;
    default:
      break;
  }
  char code[32];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  return word ? std::string(word) + " (" + code + ")" : std::string("SSPI status ") + code;
}

// Errors of the data phase that have no system error code of their own.
enum class TlsErrc { renegotiationRefused = 1, recordTooLarge, badRecord };

class TlsCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int value) const override {
    switch (static_cast<TlsErrc>(value)) {
      case TlsErrc::renegotiationRefused:
        return "tls: renegotiation refused";
      case TlsErrc::recordTooLarge:
        return "tls: record too large";
      case TlsErrc::badRecord:
        return "tls: malformed record";
      default:
        return "tls: error";
    }
  }
};

const TlsCategory& tlsCategory() {
  static const TlsCategory category;
  return category;
}

error_code makeError(TlsErrc e) { return {static_cast<int>(e), tlsCategory()}; }

// SSPI statuses of the data phase (decryption, encryption) as error codes.
class SspiCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "sspi"; }
  std::string message(int value) const override {
    return "tls: " + statusText(static_cast<SECURITY_STATUS>(value));
  }
};

error_code sspiError(SECURITY_STATUS status) {
  static const SspiCategory category;
  return {static_cast<int>(status), category};
}

// Whether `size` bytes could begin a TLS record: a known content type, version 3.x, a length
// within bounds. Wine's SChannel takes any five bytes for a record header and waits for as many
// bytes as they happen to spell (an HTTP answer "needs" 20 KB more), so without this a peer
// that does not speak TLS would stall the handshake instead of failing it.
bool looksLikeRecord(const char* bytes, std::size_t size) {
  auto at = [bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (size >= 1 && (at(0) < 20 || at(0) > 23)) return false;
  if (size >= 2 && at(1) != 3) return false;
  if (size >= 5 && ((at(3) << 8) | at(4)) > 16384 + 2048) return false;
  return true;
}

// ---- SSPI handles -------------------------------------------------------------------------------

struct TokenBuffer {
  SecBuffer buffer{0, SECBUFFER_TOKEN, nullptr};
  ~TokenBuffer() {
    if (buffer.pvBuffer) FreeContextBuffer(buffer.pvBuffer);
  }
};

SECURITY_STATUS acquireCredentials(CredHandle* handle) {
  // No client certificate is ever offered, and validation is ours.
  const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  SCH_CREDENTIALS current{};
  current.dwVersion = SCH_CREDENTIALS_VERSION;
  current.dwFlags = flags;
  auto* package = const_cast<SEC_WCHAR*>(UNISP_NAME_W);
  SECURITY_STATUS status = AcquireCredentialsHandleW(
      nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &current, nullptr, nullptr, handle, nullptr);
  if (status == SEC_E_OK) return status;
  // Windows before 10 1809 knows only the older structure (and TLS 1.2 at most).
  SCHANNEL_CRED legacy{};
  legacy.dwVersion = SCHANNEL_CRED_VERSION;
  legacy.dwFlags = flags;
  return AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &legacy,
                                   nullptr, nullptr, handle, nullptr);
}

// ---- the stream ---------------------------------------------------------------------------------

class SchannelStream final : public net::ByteStream {
 public:
  explicit SchannelStream(tcp::socket socket)
      : socket_(std::move(socket)), writeIdle_(socket_.get_executor()), in_(kInitialInput) {
    writeIdle_.expires_at(asio::steady_timer::time_point::max());
  }

  ~SchannelStream() override {
    if (haveContext_) DeleteSecurityContext(&context_);
    if (haveCredentials_) FreeCredentialsHandle(&credentials_);
  }

  asio::awaitable<Status> handshake(const tls::ServerName& name);
  asio::awaitable<Status> checkCertificate(const tls::ServerName& name);

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override {
    co_return co_await net::catching(read(buffer), [](const std::exception_ptr& e) {
      return IoResult{net::errorCodeOf(e), 0};
    });
  }

  // Every byte goes out as whole records, so a write that takes some takes them all.
  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override {
    return writeAll(buffer);
  }
  asio::awaitable<IoResult> writeAll(asio::const_buffer buffer) override;

  // A writer waiting for the reader's handshake write is freed when that write, cancelled
  // here too, ends.
  void cancel() override {
    error_code ignored;
    socket_.cancel(ignored);
  }

  void close() override {
    closed_ = true;
    error_code ignored;
    socket_.close(ignored);
    writeIdle_.cancel();
  }

  asio::any_io_executor executor() override { return socket_.get_executor(); }

 private:
  enum class Decrypted { data, needMore, closeNotify, renegotiate, failed };

  asio::awaitable<IoResult> read(asio::mutable_buffer buffer);
  asio::awaitable<error_code> fill();
  asio::awaitable<error_code> afterRenegotiate();
  Decrypted decrypt(error_code& ec);
  SECURITY_STATUS step(bool first, std::vector<char>& output);
  void consumeInput(const SecBuffer& extra);
  void endWriting() {
    writing_ = false;
    writeIdle_.cancel();
  }

  tcp::socket socket_;
  asio::steady_timer writeIdle_;  // wakes a writer waiting for the other side's write to end
  CredHandle credentials_{};
  CtxtHandle context_{};
  bool haveCredentials_ = false;
  bool haveContext_ = false;
  std::wstring target_;  // the name SChannel sends as SNI; empty for an address
  SecPkgContext_StreamSizes sizes_{};
  bool tls13_ = false;

  // Received bytes: [inBegin_, inEnd_) still encrypted; [plainBegin_, +plainSize_) decrypted in
  // place and not yet handed out. Plain text always lies before inBegin_.
  std::vector<char> in_;
  std::size_t inBegin_ = 0;
  std::size_t inEnd_ = 0;
  std::size_t plainBegin_ = 0;
  std::size_t plainSize_ = 0;

  std::vector<char> out_;           // one encrypted record on its way out
  std::vector<char> handshakeOut_;  // handshake bytes owed to the peer after the handshake
  bool writing_ = false;            // the socket's write side is in use
  bool renegotiate_ = false;        // handshake messages wait behind the plain text
  error_code readError_;            // a broken stream stays broken
  bool eof_ = false;
  bool closed_ = false;
};

// Moves the unprocessed bytes to the front and reads more behind them.
asio::awaitable<error_code> SchannelStream::fill() {
  if (inBegin_ > 0) {
    std::memmove(in_.data(), in_.data() + inBegin_, inEnd_ - inBegin_);
    inEnd_ -= inBegin_;
    inBegin_ = 0;
  }
  if (in_.size() - inEnd_ < kMinReadRoom) {
    if (in_.size() >= kMaxInput) co_return makeError(TlsErrc::recordTooLarge);
    in_.resize(std::min(in_.size() * 2, kMaxInput));
  }
  auto [ec, n] = co_await socket_.async_read_some(
      asio::buffer(in_.data() + inEnd_, in_.size() - inEnd_), kAwait);
  inEnd_ += n;
  co_return ec;
}

// After a handshake call: what SChannel left unread (SECBUFFER_EXTRA) stays for the next one.
void SchannelStream::consumeInput(const SecBuffer& extra) {
  if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0 &&
      extra.cbBuffer <= inEnd_ - inBegin_) {
    inBegin_ = inEnd_ - extra.cbBuffer;
  } else {
    inBegin_ = inEnd_;
  }
}

// One InitializeSecurityContext call over the unprocessed input. Output tokens are appended to
// `output`; input is consumed unless more is needed.
SECURITY_STATUS SchannelStream::step(bool first, std::vector<char>& output) {
  SecBuffer input[2] = {
      {static_cast<unsigned long>(inEnd_ - inBegin_), SECBUFFER_TOKEN, in_.data() + inBegin_},
      {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc inputDesc{SECBUFFER_VERSION, 2, input};
  TokenBuffer token;
  SecBufferDesc outputDesc{SECBUFFER_VERSION, 1, &token.buffer};
  ULONG attributes = 0;
  auto* target = target_.empty() ? nullptr : target_.data();
  SECURITY_STATUS status =
      InitializeSecurityContextW(&credentials_, first ? nullptr : &context_, target, kContextFlags,
                                 0, 0, first ? nullptr : &inputDesc, 0, first ? &context_ : nullptr,
                                 &outputDesc, &attributes, nullptr);
  if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) haveContext_ = true;
  if (token.buffer.pvBuffer && token.buffer.cbBuffer > 0) {
    auto* bytes = static_cast<const char*>(token.buffer.pvBuffer);
    output.insert(output.end(), bytes, bytes + token.buffer.cbBuffer);
  }
  if (!first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) consumeInput(input[1]);
  return status;
}

asio::awaitable<Status> SchannelStream::handshake(const tls::ServerName& name) {
  auto fail = [](std::string cause) { return Failure{"tls: handshake failed: " + cause}; };
  if (!name.isIp) target_ = platform::widen(name.host);  // addresses are never sent as SNI
  SECURITY_STATUS status = acquireCredentials(&credentials_);
  if (status != SEC_E_OK) co_return fail(statusText(status));
  haveCredentials_ = true;

  bool first = true;
  int incompleteCredentials = 0;
  for (;;) {
    if (!looksLikeRecord(in_.data() + inBegin_, inEnd_ - inBegin_)) {
      co_return fail("malformed record");
    }
    std::vector<char> output;
    status = step(first, output);
    first = false;
    if (!output.empty()) {
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(output), kAwait);
      if (ec) co_return fail(ec.message());
    }
    if (status == SEC_E_OK) break;
    if (status == SEC_I_INCOMPLETE_CREDENTIALS && ++incompleteCredentials <= 2) {
      continue;  // the server asked for a client certificate: go on without one
    }
    if (status == SEC_I_CONTINUE_NEEDED && inBegin_ < inEnd_) continue;
    if (status != SEC_I_CONTINUE_NEEDED && status != SEC_E_INCOMPLETE_MESSAGE) {
      co_return fail(statusText(status));
    }
    if (net::cancelRequested(co_await asio::this_coro::cancellation_state)) {
      co_return fail(error_code(asio::error::operation_aborted).message());
    }
    error_code ec = co_await fill();
    if (ec == asio::error::eof) co_return fail("connection closed by peer");
    if (ec) co_return fail(ec.message());
  }

  status = QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
  if (status != SEC_E_OK) co_return fail(statusText(status));
  SecPkgContext_ConnectionInfo info{};
  if (QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK) {
    tls13_ = (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0;
  }
  co_return Done{};
}

asio::awaitable<Status> SchannelStream::checkCertificate(const tls::ServerName& name) {
  PCCERT_CONTEXT certificate = nullptr;
  if (QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) !=
          SEC_E_OK ||
      !certificate) {
    co_return Failure{"tls: certificate verify failed: no certificate"};
  }

  // Chain building may go to the network (missing intermediates, Windows' root updates) and
  // block for seconds: it runs on a thread of its own. The handshake's time limit still cuts the
  // wait short; the thread then finishes alone and its finding is dropped.
  struct Check {
    explicit Check(asio::any_io_executor ex) : done(ex) {}
    asio::steady_timer done;
    std::string failure;
    bool finished = false;
  };
  auto check = std::make_shared<Check>(socket_.get_executor());
  check->done.expires_at(asio::steady_timer::time_point::max());
  auto work = asio::prefer(socket_.get_executor(), asio::execution::outstanding_work.tracked);
  try {
    std::thread([check, certificate, name, work]() mutable {
      std::string failure = tls::checkServerCertificate(certificate, name);
      CertFreeCertificateContext(certificate);
      // The timer inside may only be touched on the loop: hand the last reference over there.
      asio::post(work, [check = std::move(check), failure = std::move(failure)]() mutable {
        check->failure = std::move(failure);
        check->finished = true;
        check->done.cancel();
      });
    }).detach();
  } catch (...) {
    CertFreeCertificateContext(certificate);
    co_return Failure{"tls: certificate verify failed: cannot start the check"};
  }

  co_await check->done.async_wait(kAwait);
  if (!check->finished) {
    co_return Failure{"tls: handshake failed: " +
                      error_code(asio::error::operation_aborted).message()};
  }
  if (!check->failure.empty())
    co_return Failure{"tls: certificate verify failed: " + check->failure};
  co_return Done{};
}

SchannelStream::Decrypted SchannelStream::decrypt(error_code& ec) {
  if (!looksLikeRecord(in_.data() + inBegin_, inEnd_ - inBegin_)) {
    ec = makeError(TlsErrc::badRecord);
    return Decrypted::failed;
  }
  SecBuffer buffers[4] = {
      {static_cast<unsigned long>(inEnd_ - inBegin_), SECBUFFER_DATA, in_.data() + inBegin_},
      {0, SECBUFFER_EMPTY, nullptr},
      {0, SECBUFFER_EMPTY, nullptr},
      {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
  SECURITY_STATUS status = DecryptMessage(&context_, &desc, 0, nullptr);
  if (status == SEC_E_INCOMPLETE_MESSAGE) return Decrypted::needMore;
  if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) {
    ec = sspiError(status);
    return Decrypted::failed;
  }
  // A record holds one kind of content: one that asks for a handshake or closes the stream
  // carries no application data, whatever its data buffer holds.
  const bool appData = status == SEC_E_OK;
  std::size_t consumedTo = inEnd_;
  for (const SecBuffer& b : buffers) {
    if (appData && b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
      plainBegin_ = static_cast<std::size_t>(static_cast<char*>(b.pvBuffer) - in_.data());
      plainSize_ = b.cbBuffer;
    } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0 &&
               b.cbBuffer <= inEnd_ - inBegin_) {
      consumedTo = inEnd_ - b.cbBuffer;
    }
  }
  inBegin_ = consumedTo;
  if (status == SEC_I_CONTEXT_EXPIRED) return Decrypted::closeNotify;
  if (status == SEC_I_RENEGOTIATE) return Decrypted::renegotiate;
  return Decrypted::data;
}

asio::awaitable<net::ByteStream::IoResult> SchannelStream::read(asio::mutable_buffer buffer) {
  for (;;) {
    if (closed_) co_return IoResult{asio::error::bad_descriptor, 0};
    if (plainSize_ > 0) {
      std::size_t n = std::min(plainSize_, buffer.size());
      std::memcpy(buffer.data(), in_.data() + plainBegin_, n);
      plainBegin_ += n;
      plainSize_ -= n;
      co_return IoResult{error_code(), n};
    }
    if (renegotiate_) {
      renegotiate_ = false;
      error_code ec = co_await afterRenegotiate();
      if (ec) {
        readError_ = ec;
        co_return IoResult{ec, 0};
      }
      continue;
    }
    if (eof_) co_return IoResult{asio::error::eof, 0};
    if (readError_) co_return IoResult{readError_, 0};

    if (inBegin_ < inEnd_) {
      error_code ec;
      switch (decrypt(ec)) {
        case Decrypted::data:
          continue;
        case Decrypted::closeNotify:
          eof_ = true;
          continue;
        case Decrypted::renegotiate:
          renegotiate_ = true;
          continue;
        case Decrypted::failed:
          readError_ = ec;
          co_return IoResult{ec, 0};
        case Decrypted::needMore:
          break;
      }
    }
    if (net::cancelRequested(co_await asio::this_coro::cancellation_state)) {
      co_return IoResult{asio::error::operation_aborted, 0};
    }
    error_code ec = tls::afterClose(co_await fill(), closed_);
    if (ec == asio::error::eof) {
      // The peer ended TCP without close_notify: still the end of the stream. A message cut
      // short is for the layer above to notice.
      eof_ = true;
      continue;
    }
    if (ec && ec != asio::error::operation_aborted) readError_ = ec;
    if (ec) co_return IoResult{ec, 0};
  }
}

// SChannel reports handshake messages after the handshake as a renegotiation. Under TLS 1.3
// these are session tickets and key updates, which are processed (a key update may owe the peer
// an answer). A TLS 1.2 renegotiation could bring another certificate past our check, so it is
// refused and the connection ends.
asio::awaitable<error_code> SchannelStream::afterRenegotiate() {
  if (!tls13_) co_return makeError(TlsErrc::renegotiationRefused);
  for (;;) {
    if (!looksLikeRecord(in_.data() + inBegin_, inEnd_ - inBegin_)) {
      co_return makeError(TlsErrc::badRecord);
    }
    SECURITY_STATUS status = step(false, handshakeOut_);
    if (status == SEC_E_OK) break;
    if (status == SEC_I_CONTINUE_NEEDED && inBegin_ < inEnd_) continue;
    if (status != SEC_I_CONTINUE_NEEDED && status != SEC_E_INCOMPLETE_MESSAGE) {
      co_return sspiError(status);
    }
    if (net::cancelRequested(co_await asio::this_coro::cancellation_state)) {
      co_return asio::error::operation_aborted;
    }
    error_code ec = co_await fill();
    if (ec) co_return ec;
  }
  // The answer goes out now unless a write is under way; that write, or the next, sends it
  // before any more data, which is all the protocol asks.
  error_code ec;
  if (!handshakeOut_.empty() && !writing_) {
    writing_ = true;
    std::vector<char> bytes;
    bytes.swap(handshakeOut_);
    try {
      auto [writeEc, n] = co_await asio::async_write(socket_, asio::buffer(bytes), kAwait);
      ec = writeEc;
    } catch (...) {
      ec = net::errorCodeOf(std::current_exception());
    }
    endWriting();
  }
  co_return ec;
}

asio::awaitable<net::ByteStream::IoResult> SchannelStream::writeAll(asio::const_buffer buffer) {
  if (closed_) co_return IoResult{asio::error::bad_descriptor, 0};
  const auto* data = static_cast<const char*>(buffer.data());
  std::size_t sent = 0;
  bool owner = false;
  error_code ec;
  try {
    // Only the read side's answer to a key update can hold the write side.
    while (writing_ && !ec) {
      co_await writeIdle_.async_wait(kAwait);
      if (closed_ || net::cancelRequested(co_await asio::this_coro::cancellation_state)) {
        ec = asio::error::operation_aborted;
      }
    }
    if (!ec) owner = writing_ = true;

    std::vector<char> owed;
    while (!ec && sent < buffer.size()) {
      if (!handshakeOut_.empty()) {
        owed.swap(handshakeOut_);
        handshakeOut_.clear();
        auto [writeEc, n] = co_await asio::async_write(socket_, asio::buffer(owed), kAwait);
        ec = writeEc;
        continue;
      }
      std::size_t chunk = std::min<std::size_t>(buffer.size() - sent, sizes_.cbMaximumMessage);
      out_.resize(sizes_.cbHeader + chunk + sizes_.cbTrailer);
      std::memcpy(out_.data() + sizes_.cbHeader, data + sent, chunk);
      SecBuffer parts[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, out_.data()},
          {static_cast<unsigned long>(chunk), SECBUFFER_DATA, out_.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, out_.data() + sizes_.cbHeader + chunk},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
      SECURITY_STATUS status = EncryptMessage(&context_, 0, &desc, 0);
      if (status != SEC_E_OK) {
        ec = sspiError(status);
        break;
      }
      std::array<asio::const_buffer, 3> record = {
          asio::buffer(parts[0].pvBuffer, parts[0].cbBuffer),
          asio::buffer(parts[1].pvBuffer, parts[1].cbBuffer),
          asio::buffer(parts[2].pvBuffer, parts[2].cbBuffer)};
      auto [writeEc, n] = co_await asio::async_write(socket_, record, kAwait);
      ec = writeEc;
      if (!ec) sent += chunk;
    }
  } catch (...) {
    ec = net::errorCodeOf(std::current_exception());
  }
  if (owner) endWriting();
  co_return IoResult{tls::afterClose(ec, closed_), sent};
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<net::ByteStream>>> tls::startClient(tcp::socket socket,
                                                                           const ServerName& name) {
  auto stream = std::make_unique<SchannelStream>(std::move(socket));
  Status shaken = co_await stream->handshake(name);
  if (!shaken) co_return shaken.failure();
  Status checked = co_await stream->checkCertificate(name);
  if (!checked) co_return checked.failure();
  co_return std::unique_ptr<net::ByteStream>(std::move(stream));
}

}  // namespace tovarek
