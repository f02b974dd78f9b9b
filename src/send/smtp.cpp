#include "send/smtp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/curl.h"
#include "core/guard.h"

namespace tv {

namespace {

std::mutex g_timeouts_mu;
SmtpTimeouts g_timeouts;

// Bounds on what is kept of the server's words.
constexpr size_t kMaxLine = 512;
constexpr size_t kMaxReplyLines = 8;
constexpr size_t kMaxReplyBytes = 64 * 1024;

// Printable text of one reply line: control characters become spaces.
std::string clean_line(std::string_view line) {
  std::string out;
  for (char ch : line.substr(0, kMaxLine)) {
    unsigned char c = static_cast<unsigned char>(ch);
    out += (c < 0x20 || c == 0x7f) ? ' ' : ch;
  }
  return out;
}

// Assembles reply lines (possibly multi-line "250-...") into replies.
class ReplyAssembler {
 public:
  // Returns a reply when `line` completed one.
  std::optional<SmtpReply> line(std::string_view raw) {
    std::string l = clean_line(raw);
    bool coded = l.size() >= 3 && std::isdigit(static_cast<unsigned char>(l[0])) &&
                 std::isdigit(static_cast<unsigned char>(l[1])) &&
                 std::isdigit(static_cast<unsigned char>(l[2])) &&
                 (l.size() == 3 || l[3] == ' ' || l[3] == '-');
    if (!coded) {
      malformed_ = true;
      return std::nullopt;
    }
    int code = std::atoi(l.substr(0, 3).c_str());
    std::string text = l.size() > 4 ? l.substr(4) : std::string();
    if (lines_.size() < kMaxReplyLines && !text.empty()) lines_.push_back(text);
    if (l.size() > 3 && l[3] == '-') return std::nullopt;
    SmtpReply r;
    r.code = code;
    for (const auto& t : lines_) {
      if (!r.text.empty()) r.text += ' ';
      r.text += t;
    }
    lines_.clear();
    return r;
  }
  bool malformed() const { return malformed_; }
  void reset() {
    lines_.clear();
    malformed_ = false;
  }

 private:
  std::vector<std::string> lines_;
  bool malformed_ = false;
};

std::string reply_words(const SmtpReply& r) {
  return r.text.empty() ? std::to_string(r.code) : fmt::format("{} {}", r.code, r.text);
}

}  // namespace

SmtpTimeouts smtp_timeouts() {
  std::lock_guard lk(g_timeouts_mu);
  return g_timeouts;
}

void set_smtp_timeouts(const SmtpTimeouts& t) {
  std::lock_guard lk(g_timeouts_mu);
  g_timeouts = t;
}

struct SmtpTransport::State {
  CURL* curl = nullptr;
  std::string host;
  uint16_t port = 0;
  SmtpTimeouts timeouts;
  char errbuf[CURL_ERROR_SIZE] = {};
  // What the server said, read from the client's trace of incoming lines
  // only: our own lines carry the password and are never looked at.
  std::string pending;  // an incoming line not yet ended
  ReplyAssembler assembler;
  // The last refusal (4xx/5xx). Kept apart from later replies: after a
  // refused RCPT libcurl still says QUIT, and its friendly 221 must not hide
  // why the send failed.
  std::optional<SmtpReply> last_refusal;
  bool authenticated = false;
  // The upload of one send.
  curl_slist* rcpts = nullptr;
  std::string_view upload;
  size_t upload_pos = 0;
  const SmtpSendSteps* steps = nullptr;
  bool last_bytes_out = false;  // the whole message handed to the client
  bool message_answered = false;
  std::optional<std::string> upload_refused;  // what before_last_bytes answered instead

  ~State() {
    if (rcpts) curl_slist_free_all(rcpts);
    if (curl) curl_easy_cleanup(curl);
  }

  void server_bytes(std::string_view data) {
    pending.append(data);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string_view line(pending.data(), nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto r = assembler.line(line)) {
        if (r->code == 235) authenticated = true;
        // The client sends the message only after the server invited it,
        // and says nothing more before its answer: the first reply after
        // the last bytes is the answer to the message.
        if (last_bytes_out && !message_answered) {
          message_answered = true;
          if (r->code / 100 == 2 && steps && steps->accepted) steps->accepted();
        }
        if (r->code >= 400) last_refusal = std::move(*r);
      }
      pending.erase(0, nl + 1);
    }
    if (pending.size() > kMaxReplyBytes) pending.clear();
  }

  // The client's description of a failure, with the server's refusal when
  // the last thing it said was one.
  std::string describe(CURLcode rc) const {
    std::string base = describe_curl_failure(rc, errbuf);
    if (last_refusal) return fmt::format("{} (server: {})", base, reply_words(*last_refusal));
    return base;
  }

  void clear_capture() {
    errbuf[0] = '\0';
    pending.clear();
    assembler.reset();
    last_refusal.reset();
    authenticated = false;
  }
};

namespace {

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  // libcurl wants 0 back whatever happened; a lost server line only makes
  // an error text shorter.
  guarded("SMTP reply capture", [&] {
    if (type == CURLINFO_HEADER_IN)
      static_cast<SmtpTransport::State*>(userp)->server_bytes(std::string_view(data, size));
  });
  return 0;
}

size_t on_read(char* buf, size_t size, size_t nitems, void* userp) {
  return guarded("SMTP upload", size_t{CURL_READFUNC_ABORT}, [&] {
    auto* s = static_cast<SmtpTransport::State*>(userp);
    size_t room = size * nitems;
    size_t n = std::min(room, s->upload.size() - s->upload_pos);
    if (s->upload_pos + n == s->upload.size() && !s->last_bytes_out) {
      if (s->steps && s->steps->before_last_bytes) {
        if (auto done = s->steps->before_last_bytes(); !done) {
          s->upload_refused = done.error();
          return size_t{CURL_READFUNC_ABORT};
        }
      }
      s->last_bytes_out = true;
    }
    std::memcpy(buf, s->upload.data() + s->upload_pos, n);
    s->upload_pos += n;
    return n;
  });
}

bool is_ipv6_literal(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

SmtpTransport::SmtpTransport(std::unique_ptr<State> s) : s_(std::move(s)) {}
SmtpTransport::SmtpTransport(SmtpTransport&&) noexcept = default;
SmtpTransport& SmtpTransport::operator=(SmtpTransport&&) noexcept = default;
SmtpTransport::~SmtpTransport() = default;
const std::string& SmtpTransport::host() const { return s_->host; }
uint16_t SmtpTransport::port() const { return s_->port; }

Result<SmtpTransport> make_smtp_transport(const Account& account, const std::string& password) {
  ensure_curl();
  auto s = std::make_unique<SmtpTransport::State>();
  s->host = account.smtp_host;
  s->port = account.smtp_port;
  s->timeouts = smtp_timeouts();
  Security security = security_of(account.smtp_security);

  // The address is put together from its parts by the URL parser, which
  // refuses a host that is not one; no text is pasted into a URL.
  CurlUrl url(curl_url());
  if (!url) return fail("libcurl could not allocate a URL");
  CURLUcode uc = curl_url_set(url.get(), CURLUPART_SCHEME, security == Security::tls ? "smtps" : "smtp", 0);
  if (uc == CURLUE_OK) {
    std::string host = is_ipv6_literal(account.smtp_host) ? "[" + account.smtp_host + "]"
                                                          : account.smtp_host;
    uc = curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0);
  }
  if (uc == CURLUE_OK)
    uc = curl_url_set(url.get(), CURLUPART_PORT, std::to_string(account.smtp_port).c_str(), 0);
  char* text = nullptr;
  if (uc == CURLUE_OK) uc = curl_url_get(url.get(), CURLUPART_URL, &text, 0);
  if (uc != CURLUE_OK) return failf("{}", curl_url_strerror(uc));
  std::string url_text(text);
  curl_free(text);

  s->curl = curl_easy_init();
  if (!s->curl) return fail("libcurl could not create a handle");
  CURL* c = s->curl;
  long ms_connect = static_cast<long>(s->timeouts.connect.count());
  long stall_s = static_cast<long>(std::max<int64_t>(1, (s->timeouts.stall.count() + 999) / 1000));
  bool ok = curl_easy_setopt(c, CURLOPT_URL, url_text.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps") == CURLE_OK &&
            // Plain text only when the account asks for none; STARTTLS,
            // when chosen, is required and never skipped.
            curl_easy_setopt(c, CURLOPT_USE_SSL,
                             security == Security::plain ? CURLUSESSL_NONE : CURLUSESSL_ALL) ==
                CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_USERNAME, account.username.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms_connect) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, stall_s) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_s) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_ERRORBUFFER, s->errbuf) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_debug) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_DEBUGDATA, s.get()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_VERBOSE, 1L) == CURLE_OK;
  if (ok) {
    if (auto ca = ssl_cert_file_from_environment())
      ok = curl_easy_setopt(c, CURLOPT_CAINFO, ca->c_str()) == CURLE_OK;
  }
  if (!ok) return fail("libcurl refused the SMTP settings");
  return SmtpTransport(std::move(s));
}

Status smtp_send(SmtpTransport& transport, const BuiltMail& mail, const SmtpSendSteps& steps) {
  auto& s = *transport.s_;
  CURL* c = s.curl;
  s.clear_capture();
  s.steps = &steps;
  s.last_bytes_out = false;
  s.message_answered = false;
  s.upload_refused.reset();
  if (s.rcpts) {
    curl_slist_free_all(s.rcpts);
    s.rcpts = nullptr;
  }
  for (const auto& r : mail.envelope.to) {
    curl_slist* next = curl_slist_append(s.rcpts, ("<" + r + ">").c_str());
    if (!next) return fail("Pengiriman gagal: out of memory");
    s.rcpts = next;
  }
  s.upload = mail.raw;
  s.upload_pos = 0;
  std::string from = "<" + mail.envelope.from + ">";
  bool ok = curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_MAIL_RCPT, s.rcpts) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_READDATA, &s) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE,
                             static_cast<curl_off_t>(mail.raw.size())) == CURLE_OK;
  if (!ok) return fail("Pengiriman gagal: libcurl refused the message settings");
  CURLcode rc = curl_easy_perform(c);
  s.upload = {};
  s.steps = nullptr;
  s.last_bytes_out = false;
  if (s.upload_refused) return failf("Pengiriman gagal: {}", *s.upload_refused);
  if (rc != CURLE_OK) return failf("Pengiriman gagal: {}", s.describe(rc));
  return {};
}

// ---- The login test's connection ------------------------------------------------

SmtpConnection::SmtpConnection(SmtpTransport t) : t_(std::move(t)) {}
SmtpConnection::SmtpConnection(SmtpConnection&&) noexcept = default;
SmtpConnection& SmtpConnection::operator=(SmtpConnection&&) noexcept = default;
SmtpConnection::~SmtpConnection() {
  if (t_.s_) close();
}

Result<SmtpConnection> smtp_login(SmtpTransport&& transport) {
  auto& s = *transport.s_;
  s.clear_capture();
  // Connect-only: libcurl runs greeting, EHLO, STARTTLS and AUTH, then
  // hands the connection over for the commands of the test.
  // The connection must outlive the transfer that opened it.
  if (curl_easy_setopt(s.curl, CURLOPT_CONNECT_ONLY, 1L) != CURLE_OK ||
      curl_easy_setopt(s.curl, CURLOPT_FORBID_REUSE, 0L) != CURLE_OK)
    return fail("libcurl refused the SMTP settings");
  CURLcode rc = curl_easy_perform(s.curl);
  if (rc != CURLE_OK) return fail(s.describe(rc));
  // libcurl skips AUTH when the server offers no mechanism; a test that did
  // not log in has proved nothing.
  if (!s.authenticated)
    return fail("the server did not accept a login (no AUTH mechanism offered or used)");
  return SmtpConnection(std::move(transport));
}

void SmtpConnection::close() {
  if (closed_ || !t_.s_) return;
  closed_ = true;
  // libcurl says QUIT again when its handle is cleaned up. The conversation
  // is over, so the socket is shut first: that QUIT then fails at once
  // instead of waiting on a server that already said goodbye.
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(t_.s_->curl, CURLINFO_ACTIVESOCKET, &sock) == CURLE_OK &&
      sock != CURL_SOCKET_BAD)
    ::shutdown(sock, SHUT_RDWR);
}

Result<SmtpReply> SmtpConnection::command(std::string_view line) {
  if (closed_) return fail("connection closed");
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return fail("refused to send a line with CR, LF or NUL");
  auto& s = *t_.s_;
  CURL* c = s.curl;
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD)
    return fail("connection closed");
  auto wait_for = [&](short events) -> Status {
    pollfd p{sock, events, 0};
    int ms = static_cast<int>(s.timeouts.stall.count());
    int n;
    do {
      n = ::poll(&p, 1, ms);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return fail("timed out waiting for the server");
    if (n < 0) return failf("poll failed: {}", std::strerror(errno));
    return {};
  };

  std::string out = std::string(line) + "\r\n";
  size_t sent = 0;
  while (sent < out.size()) {
    size_t n = 0;
    CURLcode rc = curl_easy_send(c, out.data() + sent, out.size() - sent, &n);
    if (rc == CURLE_AGAIN) {
      TV_TRY(wait_for(POLLOUT));
      continue;
    }
    if (rc != CURLE_OK) return failf("sending failed: {}", curl_easy_strerror(rc));
    sent += n;
  }

  ReplyAssembler assembler;
  while (true) {
    size_t nl;
    while ((nl = rbuf_.find('\n')) != std::string::npos) {
      std::string_view l(rbuf_.data(), nl);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      auto r = assembler.line(l);
      rbuf_.erase(0, nl + 1);
      if (assembler.malformed()) return fail("malformed reply from the server");
      if (r) return *r;
    }
    if (rbuf_.size() > kMaxReplyBytes) return fail("reply from the server too long");
    char buf[4096];
    size_t n = 0;
    CURLcode rc = curl_easy_recv(c, buf, sizeof buf, &n);
    if (rc == CURLE_AGAIN) {
      TV_TRY(wait_for(POLLIN));
      continue;
    }
    if (rc != CURLE_OK) return failf("receiving failed: {}", curl_easy_strerror(rc));
    if (n == 0) return fail("the server closed the connection");
    rbuf_.append(buf, n);
  }
}

}  // namespace tv
