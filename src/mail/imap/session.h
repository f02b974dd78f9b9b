#pragma once
// An authenticated IMAP session and the IMAP operations the program uses.
//
// A session is opened for one operation by `open_imap_session`, used by one
// thread, and ended with LOGOUT (or dropped, which closes the connection
// without it). Commands run one at a time, each waiting for its tagged
// answer. An I/O failure, a time-out or a malformed answer leaves the
// session unusable: every later command fails at once instead of reading a
// stream that is out of step.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts.h"
#include "core/result.h"
#include "mail/imap/command.h"
#include "mail/imap/response.h"
#include "mail/imap/tls_stream.h"

namespace tv {

// The largest message fetched whole (BODY[]): a bigger one arrives as a
// literal beyond the framer's bound, which breaks the session.  Callers look
// at RFC822.SIZE first.
inline constexpr uint64_t kMaxWholeMessageBytes = imap::kMaxLiteralBytes;

// Bounds on every wait of a session. The defaults are for real servers;
// tests shorten them.
struct ImapTimeouts {
  std::chrono::milliseconds connect{20'000};  // each address, and the TLS handshake
  std::chrono::milliseconds read{120'000};    // each read of an answer
  std::chrono::milliseconds idle{240'000};    // one IDLE wait before it is renewed
};
// The values new sessions start with.
ImapTimeouts imap_timeouts();
void set_imap_timeouts(const ImapTimeouts& t);

struct SelectInfo {
  uint32_t uid_validity = 0;  // 0 when the server sent none
  uint32_t exists = 0;
  uint32_t recent = 0;
  std::optional<uint32_t> uid_next;
  bool read_only = false;
};

struct AppendResult {
  // From APPENDUID (UIDPLUS); none when the server did not say.
  std::optional<uint32_t> uid_validity;
  std::optional<uint32_t> uid;
};

// How an IDLE wait ended.
enum class IdleWake {
  change,    // EXISTS, EXPUNGE, FETCH or RECENT arrived
  timeout,   // nothing happened within the wait
  closed,    // the server said BYE
};

class ImapSession {
 public:
  ImapSession(ImapSession&&) noexcept;
  ImapSession& operator=(ImapSession&&) noexcept;
  ~ImapSession();

  // CAPABILITY: the names as the server sent them.
  Result<std::vector<std::string>> capability();
  Result<SelectInfo> select(std::string_view mailbox);
  // Read-only selection.
  Result<SelectInfo> examine(std::string_view mailbox);
  // LIST "" *: every folder, in the order of the answer.
  Result<std::vector<imap::ListEntry>> list_all();
  // UID SEARCH with criteria written by the program ("ALL", "UID 5:*").
  Result<std::vector<uint32_t>> uid_search(std::string_view criteria);
  // UID SEARCH with criteria that carry string arguments.
  Result<std::vector<uint32_t>> uid_search(const imap::Command& criteria);
  // UID FETCH of a UID set with an item list such as "(UID FLAGS)". Every
  // FETCH answer is returned, in the order received.
  Result<std::vector<imap::FetchItem>> uid_fetch(std::string_view uid_set, std::string_view items);
  // UID STORE, e.g. "+FLAGS.SILENT (\Seen)"; the FETCH answers are dropped.
  Status uid_store(std::string_view uid_set, std::string_view change);
  Status uid_expunge(std::string_view uid_set);
  Status expunge();
  Status uid_move(std::string_view uid_set, std::string_view mailbox);
  Status uid_copy(std::string_view uid_set, std::string_view mailbox);
  Status create(std::string_view mailbox);
  // APPEND of a whole message as a literal, with flags such as "\Seen" and
  // no internal date.
  Result<AppendResult> append(std::string_view mailbox, const std::vector<std::string>& flags,
                              std::string_view message);
  Status noop();
  // LOGOUT, then the connection is closed whatever the answer.
  Status logout();

  // IDLE: start it (the server's continuation is awaited), wait for a change,
  // then end it with DONE. `idle_wait` uses the idle time-out unless given
  // one; the response that woke it is consumed, later ones are queued.
  Status idle_start();
  Result<IdleWake> idle_wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  Status idle_done();

  // EXISTS, EXPUNGE, FETCH and RECENT responses that arrived outside the
  // answer of the command that asked for them (SELECT's own EXISTS and
  // RECENT, SEARCH and FETCH results are not queued). Taking empties it.
  std::vector<imap::Response> take_unsolicited();

  void set_read_timeout(std::chrono::milliseconds t) { timeouts_.read = t; }
  // False once the connection failed or was closed.
  bool usable() const { return stream_ != nullptr && broken_.empty(); }

  // Opens the connection and secures it as `security` says; the greeting
  // has been read. The session is not logged in yet. Errors are the
  // client's own description of the cause.
  static Result<ImapSession> connect(const std::string& host, uint16_t port, Security security);
  // LOGIN with both fields as strings; refuses CR, LF and NUL before sending.
  Status login(std::string_view username, std::string_view password);

 private:
  explicit ImapSession(std::unique_ptr<imap::Stream> s, ImapTimeouts t);

  // Handles an untagged response during a command; true when the command
  // took it as part of its answer.
  using Sink = std::function<bool(imap::Response&)>;

  Result<imap::Response> read_response();
  // Reads more bytes into the buffer, at least one.
  imap::IoResult<void> fill(size_t want, std::chrono::milliseconds timeout);
  Status write(std::string_view bytes);
  // Sends a command (literals each after the server's continuation) and reads
  // until its tagged answer. A NO or BAD answer gives its text as error.
  Result<imap::Response> run(const imap::Command& cmd, Sink sink = {});
  Result<imap::Response> run_simple(std::string_view text, Sink sink = {});
  // Default treatment of an untagged response nobody asked for.
  void dispatch(imap::Response&& r, const Sink& sink);
  Status broken(std::string why);
  std::string next_tag();
  Result<SelectInfo> select_like(const char* verb, std::string_view mailbox);

  std::unique_ptr<imap::Stream> stream_;
  ImapTimeouts timeouts_;
  std::string rbuf_;
  size_t rpos_ = 0;
  uint64_t tag_seq_ = 0;
  std::string idle_tag_;
  std::string broken_;
  std::string bye_text_;
  std::deque<imap::Response> queued_;
};

// Text of an answer or failure for the user: the server's words without a
// [CODE], or a short description.
std::string imap_response_text(const imap::Response& r);

// True when `caps` holds `name`, compared without regard to case.
bool has_capability(const std::vector<std::string>& caps, std::string_view name);

// Connects to the account's server, secures the connection as its
// imap_security says and logs in. Failures read "Gagal terhubung ke server
// IMAP {host}:{port} — {cause}" or "Login IMAP ditolak: {cause}. Cek username
// dan App Password." (a cause that already ends with a full stop keeps only
// its own).
Result<ImapSession> open_imap_session(const Account& account, const std::string& password);

// UIDs joined by "," in the given order, duplicates kept, no ranges.
std::string format_uid_set(const std::vector<uint32_t>& uids);

// Search criteria for a Message-ID: angle brackets at either end stripped,
// then the id between one pair, as a string argument of HEADER Message-ID.
imap::Command message_id_criteria(std::string_view message_id);

// UIDs in the selected folder whose Message-ID header is `message_id`
// (angle brackets at either end are ignored).
Result<std::vector<uint32_t>> find_uids_by_message_id(ImapSession& session, std::string_view message_id);

// Flags the UIDs \Deleted and expunges them: UID EXPUNGE with `uidplus`,
// else a plain EXPUNGE. An empty list sends nothing.
Status delete_uids(ImapSession& session, const std::vector<uint32_t>& uids, bool uidplus);

}  // namespace tv
