// TLS over OpenSSL through asio::ssl. Trust comes from OpenSSL's default verify paths: the
// system's bundle and folder, or SSL_CERT_FILE / SSL_CERT_DIR when set. Versions and ciphers are
// the library's (and the system configuration's) defaults.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <tuple>

#include "link/tls/stream_util.hpp"
#include "link/tls/tls_client.hpp"
#include "net/await.hpp"
#include "net/thrown.hpp"

namespace tovarek {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using net::kAwait;

class OpenSslStream final : public net::ByteStream {
 public:
  OpenSslStream(tcp::socket socket, std::shared_ptr<ssl::context> context)
      : context_(std::move(context)), stream_(std::move(socket), *context_) {}

  SSL* ssl() { return stream_.native_handle(); }

  asio::awaitable<error_code> handshake() {
    auto [ec] = co_await net::catching(
        stream_.async_handshake(ssl::stream_base::client, kAwait),
        [](const std::exception_ptr& e) { return std::tuple{net::errorCodeOf(e)}; });
    co_return ec;
  }

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override {
    // OpenSSL may still hold decrypted bytes; a closed stream must not hand them out.
    if (closed_) co_return IoResult{asio::error::bad_descriptor, 0};
    // Once the stream has ended or broken, asio::ssl would wait for ever on a further read.
    if (readEnd_) co_return IoResult{readEnd_, 0};
    auto [ec, n] = co_await net::catching(stream_.async_read_some(buffer, kAwait), tls::thrownIo);
    // A peer that ends TCP without close_notify has still ended the stream; the WebSocket layer
    // above notices a message cut short by itself.
    if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
    ec = tls::afterClose(ec, closed_);
    if (ec && ec != asio::error::operation_aborted) readEnd_ = ec;
    co_return IoResult{ec, n};
  }

  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override {
    if (closed_) co_return IoResult{asio::error::bad_descriptor, 0};
    auto [ec, n] = co_await net::catching(stream_.async_write_some(buffer, kAwait), tls::thrownIo);
    co_return IoResult{tls::afterClose(ec, closed_), n};
  }

  asio::awaitable<IoResult> writeAll(asio::const_buffer buffer) override {
    return tls::writeAllTo(stream_, buffer, closed_);
  }

  void cancel() override {
    error_code ignored;
    stream_.next_layer().cancel(ignored);
  }

  void close() override {
    closed_ = true;
    error_code ignored;
    stream_.next_layer().close(ignored);
  }

  asio::any_io_executor executor() override { return stream_.get_executor(); }

 private:
  std::shared_ptr<ssl::context> context_;
  ssl::stream<tcp::socket> stream_;
  error_code readEnd_;  // how reading ended: eof, or the error that broke the stream
  bool closed_ = false;
};

std::string handshakeFailure(SSL* ssl, const error_code& ec) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  std::string text = "tls: handshake failed: ";
  if (ec.category() == asio::error::get_ssl_category()) {
    auto code = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
    const char* reason = ERR_reason_error_string(code);
    text += reason ? reason : "error " + std::to_string(code);
  } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    text += "connection closed by peer";
  } else {
    text += ec.message();
  }
  return text;
}

// Loading the trusted roots costs tens of milliseconds of CPU (OpenSSL parses the whole system
// bundle), too much to spend on the event loop at every reconnect. One context serves every
// connection; it is rebuilt once a day, so an agent that runs for months still follows changes
// to the roots. Only the event loop's thread gets here.
Result<std::shared_ptr<ssl::context>> clientContext() {
  static std::shared_ptr<ssl::context> shared;
  static std::chrono::steady_clock::time_point loaded;
  auto now = std::chrono::steady_clock::now();
  if (shared && now - loaded < std::chrono::hours(24)) return shared;

  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return Failure{"tls: cannot create a TLS context"};
  auto context = std::make_shared<ssl::context>(raw);
  error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) return Failure{"tls: loading trusted roots: " + ec.message()};
  context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Failure{"tls: " + ec.message()};
  shared = context;
  loaded = now;
  return context;
}

bool expectName(SSL* ssl, const tls::ServerName& name) {
  if (name.isIp) {
    // SNI carries host names only; an address is checked against the certificate's IP entries.
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.host.c_str()) == 1;
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, name.host.c_str()) == 1 &&
         SSL_set1_host(ssl, name.host.c_str()) == 1;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<net::ByteStream>>> tls::startClient(tcp::socket socket,
                                                                           const ServerName& name) {
  auto context = clientContext();
  if (!context) co_return context.failure();
  auto stream = std::make_unique<OpenSslStream>(std::move(socket), std::move(*context));
  if (!expectName(stream->ssl(), name)) co_return Failure{"tls: invalid server name"};
  error_code ec = co_await stream->handshake();
  if (ec) co_return Failure{handshakeFailure(stream->ssl(), ec)};
  co_return std::unique_ptr<net::ByteStream>(std::move(stream));
}

}  // namespace tovarek
