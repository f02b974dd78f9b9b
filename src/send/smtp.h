#pragma once
// The SMTP transport: one configured libcurl handle per send, limited to
// smtp and smtps, with TLS as the account says, certificates verified, and
// the server's own reply lines kept for the error texts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts.h"
#include "core/result.h"
#include "send/mime.h"

namespace tv {

class SmtpConnection;
struct SmtpSendSteps;

// Bounds on every wait of a transport. A stall bound, not a total time-out,
// so a large message on a slow link is not cut off while bytes still move.
struct SmtpTimeouts {
  std::chrono::milliseconds connect{30'000};  // TCP, TLS and the login dialogue
  std::chrono::milliseconds stall{30'000};    // no byte moved / no reply for this long
};
SmtpTimeouts smtp_timeouts();
// Tests shorten the waits; new transports take the values set here.
void set_smtp_timeouts(const SmtpTimeouts& t);

// One reply of the server: its code and its lines' text joined by a space.
struct SmtpReply {
  int code = 0;
  std::string text;
  bool positive() const { return code >= 200 && code < 400; }
};

class SmtpTransport {
 public:
  SmtpTransport(SmtpTransport&&) noexcept;
  SmtpTransport& operator=(SmtpTransport&&) noexcept;
  ~SmtpTransport();

  const std::string& host() const;
  uint16_t port() const;

  struct State;  // the handle and what it captured

 private:
  explicit SmtpTransport(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
  friend Result<SmtpTransport> make_smtp_transport(const Account&, const std::string&);
  friend Status smtp_send(SmtpTransport&, const BuiltMail&, const SmtpSendSteps&);
  friend class SmtpConnection;
  friend Result<SmtpConnection> smtp_login(SmtpTransport&& transport);
};

// Configures a transport for the account's SMTP server. Fails with the
// client's own text when the address cannot be formed from the host and
// port (nothing is sent).
Result<SmtpTransport> make_smtp_transport(const Account& account, const std::string& password);

// The moments of one send its caller records as they come; each runs at
// most once, when set.
struct SmtpSendSteps {
  // Just before the last bytes of the message are handed to the client:
  // until then the server cannot have taken the mail, from then on it may
  // take it at any moment.  Should it fail, the message is never completed
  // and the send fails with its text.
  std::function<Status()> before_last_bytes;
  // As soon as the server's answer to the message says it took it, before
  // anything else is said on the connection.
  std::function<void()> accepted;
};

// Sends the message to its envelope. Failure: "Pengiriman gagal: {}" with
// the client's description and, where the server refused, its reply.
Status smtp_send(SmtpTransport& transport, const BuiltMail& mail, const SmtpSendSteps& steps = {});

// A logged-in connection on which the program speaks plain commands.
class SmtpConnection {
 public:
  SmtpConnection(SmtpConnection&&) noexcept;
  SmtpConnection& operator=(SmtpConnection&&) noexcept;
  ~SmtpConnection();

  // Sends one command line (no CR, LF or NUL in it) and reads its whole
  // reply. Fails with a description when the line cannot be sent or no
  // well-formed reply arrives in time; a negative reply is a reply.
  Result<SmtpReply> command(std::string_view line);
  // Closes the connection (after QUIT) without another word to the server.
  void close();

 private:
  explicit SmtpConnection(SmtpTransport t);
  SmtpTransport t_;
  std::string rbuf_;
  bool closed_ = false;
  friend Result<SmtpConnection> smtp_login(SmtpTransport&& transport);
};

// Connects, secures the connection as the account says and logs in. The
// error is the client's description (with the server's refusal in it);
// a server that offers no way to log in is refused as well, so a login test
// never passes without the password having been checked.
Result<SmtpConnection> smtp_login(SmtpTransport&& transport);

}  // namespace tv
