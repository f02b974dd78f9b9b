#pragma once
// A TCP connection with optional TLS on OpenSSL, every wait bounded.
//
// TLS always verifies the server: its chain against the system's trusted
// roots (SSL_CERT_FILE / SSL_CERT_DIR are honoured, as OpenSSL's default
// paths do) and its name against the host asked for (DNS name with SNI, or an
// IP literal against the certificate's IP addresses). There is no switch to
// turn that off.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "core/unique_fd.h"

namespace tv::imap {

struct IoError {
  enum class Kind { timeout, closed, failed } kind = Kind::failed;
  std::string text;
};

template <class T>
using IoResult = std::expected<T, IoError>;

using Millis = std::chrono::milliseconds;

class Stream {
 public:
  // Resolves `host` and connects to the first address that answers, each
  // attempt bounded by `timeout`.
  static IoResult<std::unique_ptr<Stream>> connect(const std::string& host, uint16_t port, Millis timeout);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // TLS handshake over the connection, verifying the certificate for `host`;
  // the whole handshake is bounded by `timeout`.
  IoResult<void> start_tls(const std::string& host, Millis timeout);

  // Reads at least one byte (at most `n`), waiting up to `timeout` for it.
  IoResult<size_t> read_some(char* buf, size_t n, Millis timeout);
  // Writes all bytes, waiting up to `timeout` whenever the socket is full.
  IoResult<void> write_all(std::string_view data, Millis timeout);
  // Sends TLS close_notify without waiting for the answer.
  void shutdown_quietly();

 private:
  explicit Stream(int fd) : fd_(fd) {}
  UniqueFd fd_;
  SSL* ssl_ = nullptr;
};

// The process's one TLS client context, built on first use; an error text
// when OpenSSL could not build it.
SSL_CTX* shared_tls_context(std::string* error);

// True when `host` is an IPv4 or IPv6 address literal.
bool is_ip_literal(std::string_view host);

}  // namespace tv::imap
