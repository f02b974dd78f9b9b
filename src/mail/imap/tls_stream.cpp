/*
 * Provides the byte stream under an IMAP session: a non-blocking TCP socket that can be upgraded
 * to TLS with OpenSSL, either at once or after STARTTLS. `connect` resolves the host and tries
 * each address with its own time-out; `start_tls` attaches an SSL object to the socket through a
 * custom BIO and runs the handshake against one context shared by every stream. `read_some` and
 * `write_all` then go through SSL when it is present and the plain socket otherwise, and because
 * the socket never blocks, every wait goes through `wait_fd` against a deadline. Failures come
 * back as an IoError whose kind (failed, timeout, closed) callers act on.
 */
#include "mail/imap/tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace tv::imap {

namespace {

using Clock = std::chrono::steady_clock;

// What one read of the socket may take in under TLS (several records).
constexpr size_t kTlsReadBuffer = 128 * 1024;

// The strerror wording followed by the raw number in parentheses.
std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// The first error on OpenSSL's queue of this thread, in OpenSSL's words.
std::string openssl_error_text() {
  // Taking the first error and then clearing the queue keeps stale entries from surfacing in a
  // later call.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Waits until `fd` is ready for `events`; 1 ready, 0 timed out, -1 error.
int wait_fd(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // The time left is clamped to zero, so a passed deadline polls once without waiting, and to
    // 2^30 ms, since poll takes an int; after EINTR it is recomputed, so signals do not stretch
    // the wait.
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1LL << 30)));
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// A socket BIO that sends with MSG_NOSIGNAL: a peer that has gone away must
// give an error, not a SIGPIPE that ends the program.
int bio_write(BIO* b, const char* data, int n) {
  BIO_clear_retry_flags(b);
  // The descriptor travels in the BIO's data pointer, put there by `start_tls`.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t r = ::send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
  if (r < 0) {
    // Retry flags make OpenSSL report WANT_WRITE or WANT_READ instead of a hard error, so the
    // caller waits on the socket and calls again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return -1;
  }
  return static_cast<int>(r);
}

int bio_read(BIO* b, char* data, int n) {
  BIO_clear_retry_flags(b);
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t r = ::recv(fd, data, static_cast<size_t>(n), 0);
  if (r < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
    return -1;
  }
  return static_cast<int>(r);
}

// Flush has nothing to do because writes go straight to the socket, so it reports success; every
// other control is unsupported and returns 0.
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// No state to set up; marking the BIO initialised is enough for OpenSSL to use it.
int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Built once on first use through a static initialised by a lambda, which C++ runs once even
// across threads; null if OpenSSL could not allocate it, which `start_tls` reports.
BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvelo socket");
    if (m) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

// "[::1]" becomes "::1" for resolution and certificate checks; anything else is returned
// unchanged.
std::string strip_brackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

// True for a dotted IPv4 or an IPv6 address, bracketed or not; the buffer fits either result.
bool is_ip_literal(std::string_view host) {
  std::string h = strip_brackets(std::string(host));
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Built once per process; a failure is remembered, so every later call returns null with the same
// message.
SSL_CTX* shared_tls_context(std::string* error) {
  static std::once_flag once;
  static SSL_CTX* ctx = nullptr;
  static std::string build_error;
  std::call_once(once, [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) {
      build_error = openssl_error_text();
      return;
    }
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // Peer verification with OpenSSL's default check fails the handshake on a bad chain;
    // `start_tls` then reads the reason with SSL_get_verify_result.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // The system's trusted roots; OpenSSL reads SSL_CERT_FILE and
    // SSL_CERT_DIR here, which is how tests trust their own CA.
    if (SSL_CTX_set_default_verify_paths(c) != 1) {
      build_error = "could not load the trusted root certificates: " + openssl_error_text();
      SSL_CTX_free(c);
      return;
    }
    // Partial writes let SSL_write return after part of the data so `write_all` advances by what
    // went out; the moving-buffer mode lets a retried write pass its data from a different
    // address.
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ctx = c;
  });
  if (!ctx && error) *error = build_error.empty() ? "TLS is not available" : build_error;
  return ctx;
}

// Each resolved address gets its own socket and the full time-out; the first that connects is
// returned, otherwise the error from the last attempt.
IoResult<std::unique_ptr<Stream>> Stream::connect(const std::string& host, uint16_t port, Millis timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string name = strip_brackets(host);
  int rc = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &list);
  // A name with no addresses gets one message whether the resolver said NONAME, NODATA or returned
  // an empty list.
  if (rc == EAI_NONAME || rc == EAI_NODATA || (rc == 0 && list == nullptr)) {
    if (list) ::freeaddrinfo(list);
    return std::unexpected(IoError{IoError::Kind::failed, "could not resolve to any addresses"});
  }
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? os_error_text(errno) : ::gai_strerror(rc);
    return std::unexpected(IoError{IoError::Kind::failed, "failed to lookup address information: " + why});
  }
  // Frees the address list on every return below.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);

  IoError last{IoError::Kind::failed, "could not resolve to any addresses"};
  for (addrinfo* a = list; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = IoError{IoError::Kind::failed, os_error_text(errno)};
      continue;
    }
    // Wrapping the descriptor at once means each `continue` below drops the stream object with it.
    std::unique_ptr<Stream> s(new Stream(fd));
    // On a non-blocking socket connect normally answers EINPROGRESS; completion shows as
    // writability and its result is read from SO_ERROR.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = IoError{IoError::Kind::failed, os_error_text(errno)};
        continue;
      }
      int w = wait_fd(fd, POLLOUT, Clock::now() + timeout);
      if (w == 0) {
        last = IoError{IoError::Kind::timeout, "connection timed out"};
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (w < 0) err = errno;
      else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last = IoError{IoError::Kind::failed, os_error_text(err)};
        continue;
      }
    }
    // Nagle is turned off so short commands go out at once, and keep-alive lets the system notice
    // a dead peer on a quiet connection; a failure of either option is ignored.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    return s;
  }
  return std::unexpected(last);
}

Stream::~Stream() {
  if (ssl_) SSL_free(ssl_);  // before the descriptor its connection writes to closes
}

// The SSL object is stored in ssl_ before anything else can fail, so the destructor frees it on
// every error path; SSL_set_bio then hands the BIO to it.
IoResult<void> Stream::start_tls(const std::string& host, Millis timeout) {
  std::string err;
  SSL_CTX* ctx = shared_tls_context(&err);
  if (!ctx) return std::unexpected(IoError{IoError::Kind::failed, err});
  BIO_METHOD* method = socket_bio_method();
  if (!method) return std::unexpected(IoError{IoError::Kind::failed, "TLS is not available"});
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return std::unexpected(IoError{IoError::Kind::failed, openssl_error_text()});
  ssl_ = ssl;
  BIO* bio = BIO_new(method);
  if (!bio) return std::unexpected(IoError{IoError::Kind::failed, openssl_error_text()});
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_.get())));
  SSL_set_bio(ssl, bio, bio);
  // Without read-ahead every record costs two reads of the socket (its
  // header, then its body); with it, one read takes several records.  The
  // records are still processed one by one before the socket is waited on.
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(ssl, kTlsReadBuffer);

  std::string name = strip_brackets(host);
  if (is_ip_literal(name)) {
    // No SNI for an address; the certificate must name the address itself.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1)
      return std::unexpected(IoError{IoError::Kind::failed, "invalid IP address for certificate check"});
  } else {
    // Wildcards must cover a whole label ("*.example.com", not "w*.example.com"); the name is sent
    // as SNI and checked against the certificate.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1)
      return std::unexpected(IoError{IoError::Kind::failed, "invalid host name for TLS: " + openssl_error_text()});
  }

  // One deadline covers the whole handshake, however many round trips it needs.
  auto deadline = Clock::now() + timeout;
  while (true) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) return {};
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      int w = wait_fd(fd_.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (w == 0) return std::unexpected(IoError{IoError::Kind::timeout, "TLS handshake timed out"});
      if (w < 0) return std::unexpected(IoError{IoError::Kind::failed, os_error_text(errno)});
      continue;
    }
    // A failed certificate check is reported before the general error so the message names the
    // verification reason.
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) {
      ERR_clear_error();
      return std::unexpected(
          IoError{IoError::Kind::failed, std::string("certificate verify failed: ") + X509_verify_cert_error_string(v)});
    }
    // SYSCALL with nothing on the error queue means the peer closed the socket during the
    // handshake.
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      return std::unexpected(IoError{IoError::Kind::closed, "connection closed during the TLS handshake"});
    return std::unexpected(IoError{IoError::Kind::failed, "TLS handshake failed: " + openssl_error_text()});
  }
}

// Returns once at least one byte is available or the deadline passes; the deadline covers every
// wait within this call.
IoResult<size_t> Stream::read_some(char* buf, size_t n, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  const IoError timed_out{IoError::Kind::timeout, "timed out waiting for the server"};
  const IoError closed{IoError::Kind::closed, "connection closed by the server"};
  // Capped at 2^30 so the length fits the int that SSL_read takes.
  if (n > (1u << 30)) n = 1u << 30;
  while (true) {
    if (ssl_) {
      ERR_clear_error();
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      if (r > 0) {
        // One call answers at most one record (16 KB); the records already
        // received are taken too, so that a large fetch arrives in blocks.
        // What stops this (nothing more yet, a close, an error) is seen by
        // the next call.
        size_t got = static_cast<size_t>(r);
        while (got < n) {
          ERR_clear_error();
          const int more = SSL_read(ssl_, buf + got, static_cast<int>(n - got));
          if (more <= 0) break;
          got += static_cast<size_t>(more);
        }
        return got;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        int w = wait_fd(fd_.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (w == 0) return std::unexpected(timed_out);
        if (w < 0) return std::unexpected(IoError{IoError::Kind::failed, os_error_text(errno)});
        continue;
      }
      // ZERO_RETURN is the peer's close_notify and SYSCALL with an empty queue a close without
      // one; both are reported as closed.
      if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
        return std::unexpected(closed);
      return std::unexpected(IoError{IoError::Kind::failed, openssl_error_text()});
    }
    // Plain path: recv returning 0 is an orderly close, and a reset is also reported as closed.
    ssize_t r = ::recv(fd_.get(), buf, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return std::unexpected(closed);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      int w = wait_fd(fd_.get(), POLLIN, deadline);
      if (w == 0) return std::unexpected(timed_out);
      if (w < 0) return std::unexpected(IoError{IoError::Kind::failed, os_error_text(errno)});
      continue;
    }
    if (errno == ECONNRESET) return std::unexpected(IoError{IoError::Kind::closed, os_error_text(errno)});
    return std::unexpected(IoError{IoError::Kind::failed, os_error_text(errno)});
  }
}

// Sends everything or fails. The deadline is renewed on each pass, so the time-out bounds each
// wait for progress, not the whole transfer: a slow link that keeps accepting bytes never times
// out.
IoResult<void> Stream::write_all(std::string_view data, Millis timeout) {
  const IoError timed_out{IoError::Kind::timeout, "timed out sending to the server"};
  while (!data.empty()) {
    auto deadline = Clock::now() + timeout;
    // Chunks of at most 2^30 bytes fit the int length that SSL_write takes.
    size_t chunk = std::min<size_t>(data.size(), 1u << 30);
    if (ssl_) {
      ERR_clear_error();
      int r = SSL_write(ssl_, data.data(), static_cast<int>(chunk));
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        int w = wait_fd(fd_.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (w == 0) return std::unexpected(timed_out);
        if (w < 0) return std::unexpected(IoError{IoError::Kind::failed, os_error_text(errno)});
        continue;
      }
      if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
        return std::unexpected(IoError{IoError::Kind::closed, "connection closed by the server"});
      return std::unexpected(IoError{IoError::Kind::failed, openssl_error_text()});
    }
    ssize_t r = ::send(fd_.get(), data.data(), chunk, MSG_NOSIGNAL);
    if (r > 0) {
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      int w = wait_fd(fd_.get(), POLLOUT, deadline);
      if (w == 0) return std::unexpected(timed_out);
      if (w < 0) return std::unexpected(IoError{IoError::Kind::failed, os_error_text(errno)});
      continue;
    }
    // EPIPE and ECONNRESET mean the server went away and map to closed; MSG_NOSIGNAL turns EPIPE
    // into an error rather than a signal.
    if (r < 0 && (errno == EPIPE || errno == ECONNRESET))
      return std::unexpected(IoError{IoError::Kind::closed, os_error_text(errno)});
    return std::unexpected(IoError{IoError::Kind::failed, os_error_text(errno)});
  }
  return {};
}

// Only a TLS connection has something to send here. Errors are cleared so they do not leak into
// the next OpenSSL call on this thread.
void Stream::shutdown_quietly() {
  if (ssl_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // non-blocking socket: sends close_notify, never waits
    ERR_clear_error();
  }
}

}  // namespace tv::imap
