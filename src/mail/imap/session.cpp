/*
 * Drives one IMAP connection command by command: each operation builds a Command, `run` writes it
 * with a fresh tag (pausing at each literal until the server's continuation), then reads framed
 * responses through `read_response` until the tagged answer arrives. Untagged responses on the way
 * go first to the operation's sink, which collects its results; `dispatch` keeps BYE text and
 * queues unclaimed EXISTS, EXPUNGE, FETCH and RECENT for `take_unsolicited`. The read buffer
 * `rbuf_` and its consumed offset `rpos_` are shared by every read path, IDLE included, and the
 * IDLE calls must run as idle_start, idle_wait, idle_done with no other command between. A stream
 * failure or protocol error records a reason in `broken_`, after which every command fails at
 * once.
 */
#include "mail/imap/session.h"

#include <fmt/format.h>

#include <mutex>

#include "core/text.h"

namespace tv {

using imap::Command;
using imap::Response;
using Millis = std::chrono::milliseconds;

namespace {

// Process-wide defaults that `connect` copies into each new session; the mutex lets another thread
// change them while sessions open, and a session keeps the copy it started with.
std::mutex g_timeouts_mu;
ImapTimeouts g_timeouts;

// Queued changes are only ever looked at as "did anything happen"; a
// server flooding them must not grow memory without end.
constexpr size_t kMaxQueued = 1024;
// Smallest read asked of the stream; `fill` raises a smaller request from the framer to this. It
// is also how many consumed bytes must pile up before `fill` compacts the buffer.
constexpr size_t kReadChunk = 64 * 1024;
// Largest single read, so a literal bigger than 4 MiB is gathered over several fills.
constexpr size_t kMaxReadChunk = 4u << 20;

// Untagged notices that a folder's contents changed; only these are queued by `dispatch` or wake
// `idle_wait`.
bool is_change(const Response& r) {
  return r.kind == imap::Kind::untagged &&
         (r.type == imap::Type::exists || r.type == imap::Type::expunge || r.type == imap::Type::fetch ||
          r.type == imap::Type::recent);
}

// Only the characters are checked (digits, ',', ':', '*'), because the set is pasted into the
// command text unquoted; an empty set is refused.
Status check_uid_set(std::string_view set) {
  if (set.empty()) return fail("empty UID set");
  for (char c : set)
    if (!((c >= '0' && c <= '9') || c == ',' || c == ':' || c == '*')) return fail("invalid UID set");
  return {};
}

// The answers of a command that removes messages: their EXPUNGE responses and
// the RECENT count that drops with them.
bool own_expunge_answer(Response& r) { return r.type == imap::Type::expunge || r.type == imap::Type::recent; }

bool is_flag_text(std::string_view f) {
  if (!f.empty() && f.front() == '\\') f.remove_prefix(1);
  if (f.empty()) return false;
  for (char c : f) {
    // Unsigned so bytes above 0x7f compare as large values rather than negative ones.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    if (c == '(' || c == ')' || c == '{' || c == '%' || c == '*' || c == '"' || c == '\\' || c == ']') return false;
  }
  return true;
}

}  // namespace

// Returns a copy taken under the lock, so a caller never sees a half-written update.
ImapTimeouts imap_timeouts() {
  std::lock_guard<std::mutex> lk(g_timeouts_mu);
  return g_timeouts;
}

void set_imap_timeouts(const ImapTimeouts& t) {
  std::lock_guard<std::mutex> lk(g_timeouts_mu);
  g_timeouts = t;
}

// Server text wins even for an OK; the fixed phrases cover answers that came with no text, such as
// a bare NO.
std::string imap_response_text(const Response& r) {
  if (!r.text.text.empty()) return r.text.text;
  switch (r.status) {
    case imap::Status::no: return "the server answered NO";
    case imap::Status::bad: return "the server answered BAD";
    case imap::Status::bye: return "the server said BYE";
    default: return "unexpected answer from the server";
  }
}

bool has_capability(const std::vector<std::string>& caps, std::string_view name) {
  for (const auto& c : caps)
    if (iequals_ascii(c, name)) return true;
  return false;
}

ImapSession::ImapSession(std::unique_ptr<imap::Stream> s, ImapTimeouts t) : stream_(std::move(s)), timeouts_(t) {}
ImapSession::ImapSession(ImapSession&&) noexcept = default;
ImapSession& ImapSession::operator=(ImapSession&&) noexcept = default;
ImapSession::~ImapSession() = default;

// Tags run A1, A2, ... within one session, because the counter is incremented before use.
std::string ImapSession::next_tag() { return "A" + std::to_string(++tag_seq_); }

// Only the first reason is kept, so later calls report what broke the stream rather than a
// follow-on error; this call still returns its own reason.
Status ImapSession::broken(std::string why) {
  if (broken_.empty()) broken_ = why;
  return fail(std::move(why));
}

// Appends new bytes after the unread tail. Beforehand a fully consumed buffer is emptied, and one
// whose consumed prefix is over 64 KiB and more than half its size is compacted, so long sessions
// do not grow it while small prefixes are not copied each time.
imap::IoResult<void> ImapSession::fill(size_t want, Millis timeout) {
  if (rpos_ == rbuf_.size()) {
    rbuf_.clear();
    rpos_ = 0;
  } else if (rpos_ > kReadChunk && rpos_ * 2 > rbuf_.size()) {
    rbuf_.erase(0, rpos_);
    rpos_ = 0;
  }
  // Example: a framer still missing 10 bytes gets a read of up to 64 KiB; one missing 10 MiB gets
  // at most 4 MiB now and asks again on the next pass.
  size_t chunk = std::clamp(want, kReadChunk, kMaxReadChunk);
  size_t old = rbuf_.size();
  // Grown first so the stream writes straight into the buffer, then cut back to what arrived; on
  // error it returns to its old size, so no unfilled bytes look like data.
  rbuf_.resize(old + chunk);
  auto n = stream_->read_some(rbuf_.data() + old, chunk, timeout);
  rbuf_.resize(old + (n ? *n : 0));
  if (!n) return std::unexpected(n.error());
  return {};
}

// A fresh framer finds where one response ends, literals included, in the bytes from `rpos_` on.
// That span is parsed and the offset moved past it; a failed parse or framing error breaks the
// session because the stream position can no longer be trusted.
Result<Response> ImapSession::read_response() {
  if (!usable()) return fail(broken_.empty() ? "the connection is closed" : broken_);
  imap::Framer framer;
  while (true) {
    std::string_view pending = std::string_view(rbuf_).substr(rpos_);
    auto st = framer.scan(pending);
    if (st == imap::Framer::State::complete) {
      std::string_view raw = pending.substr(0, framer.length());
      Response r;
      std::string err;
      bool ok = imap::parse_response(raw, r, err);
      rpos_ += framer.length();
      if (!ok) return std::unexpected(broken("malformed response from the server: " + err).error());
      return r;
    }
    if (st == imap::Framer::State::error)
      return std::unexpected(broken("malformed response from the server: " + framer.error()).error());
    // Scanning resumes on the same bytes, which must stay where they are.
    if (rpos_ > 0) {
      rbuf_.erase(0, rpos_);
      rpos_ = 0;
    }
    // The framer's estimate of the bytes still missing sizes the read, and the read time-out
    // bounds each wait.
    auto f = fill(framer.wanted(), timeouts_.read);
    if (!f) {
      std::string why = f.error().text;
      // A close after a BYE reports the server's own stated reason instead of a bare closed
      // connection.
      if (f.error().kind == imap::IoError::Kind::closed && !bye_text_.empty())
        why = "the server closed the connection: " + bye_text_;
      return std::unexpected(broken(why).error());
    }
  }
}

// Writes use the read time-out too; any send failure breaks the session, since part of a command
// may already be out.
Status ImapSession::write(std::string_view bytes) {
  if (!usable()) return fail(broken_.empty() ? "the connection is closed" : broken_);
  auto w = stream_->write_all(bytes, timeouts_.read);
  if (!w) return broken(w.error().text);
  return {};
}

// BYE is kept for later error texts and never reaches a sink. The sink looks first; unclaimed
// changes are queued, the oldest dropped once 1024 are held, and every other unclaimed response is
// discarded.
void ImapSession::dispatch(Response&& r, const Sink& sink) {
  if (r.type == imap::Type::status && r.status == imap::Status::bye) {
    bye_text_ = imap_response_text(r);
    return;
  }
  if (sink && sink(r)) return;
  if (is_change(r)) {
    if (queued_.size() >= kMaxQueued) queued_.pop_front();
    queued_.push_back(std::move(r));
  }
}

// Failures come in two kinds: a NO or BAD tagged answer returns the server's text and leaves the
// session usable, while a stray tag, an unexpected continuation or an I/O error breaks it.
Result<Response> ImapSession::run(const Command& cmd, Sink sink) {
  if (!usable()) return fail(broken_.empty() ? "the connection is closed" : broken_);
  // While IDLE is open only DONE may go out, so any other command is refused without touching the
  // stream.
  if (!idle_tag_.empty()) return fail("a command was sent during IDLE");
  // A Command that recorded an error while being built fails here before any byte is sent.
  if (!cmd.status()) return std::unexpected(cmd.status().error());
  const std::string tag = next_tag();
  std::string out = tag + " ";
  // Text is accumulated and sent only at a literal or at the end. For APPEND, "A4 APPEND <mailbox>
  // {1200}\r\n" is written, the loop below waits for the continuation, the 1200 bytes follow, and
  // the remaining text continues right after them.
  for (const auto& piece : cmd.pieces()) {
    out += piece.text;
    if (!piece.has_literal) continue;
    out += "{" + std::to_string(piece.literal.size()) + "}\r\n";
    TV_TRY(write(out));
    out.clear();
    // A synchronising literal: the server must invite it first.
    while (true) {
      TV_ASSIGN(Response r, read_response());
      if (r.kind == imap::Kind::continuation) break;
      if (r.kind == imap::Kind::tagged) {
        // Any tagged answer here must belong to this command; another tag means the stream is out
        // of step.
        if (r.tag != tag) return std::unexpected(broken("response with an unknown tag from the server").error());
        if (r.status == imap::Status::ok)
          return std::unexpected(broken("the server completed a command before its literal").error());
        // A NO or BAD before the literal means the server refused it; none of the literal was
        // sent, so the session stays in step.
        return fail(imap_response_text(r));
      }
      dispatch(std::move(r), sink);
    }
    TV_TRY(write(piece.literal));
  }
  out += "\r\n";
  TV_TRY(write(out));
  while (true) {
    TV_ASSIGN(Response r, read_response());
    // Every literal has been sent, so a further continuation has no meaning here.
    if (r.kind == imap::Kind::continuation)
      return std::unexpected(broken("unexpected continuation from the server").error());
    if (r.kind == imap::Kind::tagged) {
      if (r.tag != tag) return std::unexpected(broken("response with an unknown tag from the server").error());
      if (r.status != imap::Status::ok) return fail(imap_response_text(r));
      return r;
    }
    dispatch(std::move(r), sink);
  }
}

// The text is sent verbatim with no quoting, for commands the program writes itself.
Result<Response> ImapSession::run_simple(std::string_view text, Sink sink) {
  Command c;
  c.raw(text);
  return run(c, std::move(sink));
}

// With tls the handshake runs before the greeting; with starttls the greeting and the STARTTLS
// exchange happen in plain text and the handshake follows. Otherwise no handshake is done.
Result<ImapSession> ImapSession::connect(const std::string& host, uint16_t port, Security security) {
  // Snapshot of the defaults; later changes do not reach this session.
  ImapTimeouts t = imap_timeouts();
  auto stream = imap::Stream::connect(host, port, t.connect);
  if (!stream) return fail(stream.error().text);
  if (security == Security::tls) {
    auto tls = (*stream)->start_tls(host, t.connect);
    if (!tls) return fail(tls.error().text);
  }
  ImapSession s(std::move(*stream), t);
  auto greeting = s.read_response();
  if (!greeting) return std::unexpected(greeting.error());
  // The greeting must be an untagged OK or PREAUTH; a BYE is reported with the server's reason.
  if (greeting->kind != imap::Kind::untagged || greeting->type != imap::Type::status)
    return fail("unexpected greeting from the server");
  if (greeting->status == imap::Status::bye)
    return fail("the server refused the connection: " + imap_response_text(*greeting));
  if (greeting->status != imap::Status::ok && greeting->status != imap::Status::preauth)
    return fail("unexpected greeting from the server");
  if (security == Security::starttls) {
    // A server already authenticated in plain text cannot be upgraded; going
    // on would send everything unprotected.
    if (greeting->status == imap::Status::preauth) return fail("the server sent PREAUTH before STARTTLS");
    // Capabilities are asked for in plain text only to decide whether STARTTLS can be tried.
    TV_ASSIGN(auto caps, s.capability());
    if (!has_capability(caps, "STARTTLS")) return fail("StartTls is not available on the server");
    TV_TRY(s.run_simple("STARTTLS"));
    // Bytes after the STARTTLS answer arrived in plain text and could have
    // been injected; they must not be read as if they came through TLS.
    if (s.rpos_ != s.rbuf_.size()) return fail("the server sent data before the TLS handshake");
    auto tls = s.stream_->start_tls(host, t.connect);
    if (!tls) return fail(tls.error().text);
  }
  // The greeting and STARTTLS exchange may have queued responses or recorded BYE text; the caller
  // starts from an empty state.
  s.queued_.clear();
  s.bye_text_.clear();
  return s;
}

// The check comes first because an IMAP quoted string cannot carry CR, LF or NUL; refusing early
// means nothing half-formed is sent.
Status ImapSession::login(std::string_view username, std::string_view password) {
  if (imap::has_line_break_or_nul(username) || imap::has_line_break_or_nul(password))
    return fail("the username or password contains a line break");
  Command c;
  c.raw("LOGIN").arg_string(username).arg_string(password);
  TV_TRY(run(c));
  return {};
}

// The same check as in `login`, repeated so that such input fails with the login wording before
// any connection is opened.
Result<ImapSession> open_imap_session(const Account& account, const std::string& password) {
  if (imap::has_line_break_or_nul(account.username) || imap::has_line_break_or_nul(password))
    return fail("Login IMAP ditolak: the username or password contains a line break. Cek username dan App Password.");
  auto s = ImapSession::connect(account.imap_host, account.imap_port, security_of(account.imap_security));
  if (!s)
    return failf("Gagal terhubung ke server IMAP {}:{} \u2014 {}", account.imap_host, account.imap_port, s.error());
  auto l = s->login(account.username, password);
  if (!l) {
    // A server's refusal is often a sentence of its own ("Authentication
    // failed."): it keeps its full stop and gets no second one.
    const std::string& cause = l.error();
    // A cause such as "Invalid credentials" gets a full stop added, giving "Login IMAP ditolak:
    // Invalid credentials. Cek username dan App Password."
    return failf("Login IMAP ditolak: {}{} Cek username dan App Password.", cause,
                 cause.ends_with('.') ? "" : ".");
  }
  return std::move(*s);
}

// Every CAPABILITY response is claimed, so their words are joined in order and none reach the
// change queue.
Result<std::vector<std::string>> ImapSession::capability() {
  std::vector<std::string> caps;
  TV_TRY(run_simple("CAPABILITY", [&](Response& r) {
    if (r.type != imap::Type::capability) return false;
    caps.insert(caps.end(), r.words.begin(), r.words.end());
    return true;
  }));
  return caps;
}

// Shared by SELECT and EXAMINE. The sink claims EXISTS, RECENT, FLAGS and untagged OK notices, a
// later number overwriting an earlier one. Example: "* OK [UIDNEXT 42]" sets uid_next to 42, and
// with no UIDVALIDITY notice uid_validity stays 0.
Result<SelectInfo> ImapSession::select_like(const char* verb, std::string_view mailbox) {
  // Changes queued for the folder selected before mean nothing now.
  queued_.clear();
  SelectInfo info;
  Command c;
  c.raw(verb).arg_string(mailbox);
  TV_ASSIGN(Response done, run(c, [&](Response& r) {
    switch (r.type) {
      case imap::Type::exists: info.exists = r.number; return true;
      case imap::Type::recent: info.recent = r.number; return true;
      case imap::Type::flags: return true;
      case imap::Type::status:
        // An untagged NO or BAD is left to dispatch, which drops it.
        if (r.status != imap::Status::ok) return false;
        if (r.text.code == "UIDVALIDITY") info.uid_validity = imap::code_number(r.text).value_or(0);
        if (r.text.code == "UIDNEXT") info.uid_next = imap::code_number(r.text);
        return true;
      default: return false;
    }
  }));
  // Read-only comes from the tagged answer's response code, so it is set for EXAMINE and for a
  // SELECT the server opened read-only.
  info.read_only = done.text.code == "READ-ONLY";
  return info;
}

Result<SelectInfo> ImapSession::select(std::string_view mailbox) { return select_like("SELECT", mailbox); }
Result<SelectInfo> ImapSession::examine(std::string_view mailbox) { return select_like("EXAMINE", mailbox); }

Result<std::vector<imap::ListEntry>> ImapSession::list_all() {
  std::vector<imap::ListEntry> out;
  TV_TRY(run_simple("LIST \"\" *", [&](Response& r) {
    // Only responses named LIST are taken; list-shaped responses under another name go to
    // dispatch.
    if (r.type != imap::Type::list || r.name != "LIST") return false;
    out.push_back(std::move(r.list));
    return true;
  }));
  return out;
}

// The criteria text is sent raw; any string in it must already be quoted, or the Command overload
// used.
Result<std::vector<uint32_t>> ImapSession::uid_search(std::string_view criteria) {
  Command c;
  c.raw(criteria);
  return uid_search(c);
}

// `append` keeps the criteria's own pieces, so quoted strings or literals in it are sent as built.
// Numbers from several SEARCH responses are joined in arrival order.
Result<std::vector<uint32_t>> ImapSession::uid_search(const Command& criteria) {
  std::vector<uint32_t> out;
  Command c;
  c.raw("UID SEARCH ").append(criteria);
  TV_TRY(run(c, [&](Response& r) {
    if (r.type != imap::Type::search) return false;
    out.insert(out.end(), r.numbers.begin(), r.numbers.end());
    return true;
  }));
  return out;
}

// Every FETCH during the command is claimed and returned, including any about messages outside the
// set, so none is queued as a change.
Result<std::vector<imap::FetchItem>> ImapSession::uid_fetch(std::string_view uid_set, std::string_view items) {
  TV_TRY(check_uid_set(uid_set));
  std::vector<imap::FetchItem> out;
  Command c;
  c.raw("UID FETCH ").raw(uid_set).arg_raw(items);
  TV_TRY(run(c, [&](Response& r) {
    if (r.type != imap::Type::fetch) return false;
    out.push_back(std::move(r.fetch));
    return true;
  }));
  return out;
}

Status ImapSession::uid_store(std::string_view uid_set, std::string_view change) {
  TV_TRY(check_uid_set(uid_set));
  Command c;
  c.raw("UID STORE ").raw(uid_set).arg_raw(change);
  // The server's FETCH echoes of the new flags are claimed and dropped, so the program's own
  // change is not reported back to it as unsolicited.
  TV_TRY(run(c, [](Response& r) { return r.type == imap::Type::fetch; }));
  return {};
}

Status ImapSession::uid_expunge(std::string_view uid_set) {
  TV_TRY(check_uid_set(uid_set));
  Command c;
  c.raw("UID EXPUNGE ").raw(uid_set);
  // EXPUNGE and RECENT answers to this command describe the program's own deletions and are
  // claimed so they do not appear as changes.
  TV_TRY(run(c, own_expunge_answer));
  return {};
}

Status ImapSession::expunge() {
  TV_TRY(run_simple("EXPUNGE", own_expunge_answer));
  return {};
}

Status ImapSession::uid_move(std::string_view uid_set, std::string_view mailbox) {
  TV_TRY(check_uid_set(uid_set));
  Command c;
  c.raw("UID MOVE ").raw(uid_set).arg_string(mailbox);
  // MOVE removes the messages from the current folder, so its EXPUNGE answers are claimed as for
  // an expunge.
  TV_TRY(run(c, own_expunge_answer));
  return {};
}

Status ImapSession::uid_copy(std::string_view uid_set, std::string_view mailbox) {
  TV_TRY(check_uid_set(uid_set));
  Command c;
  c.raw("UID COPY ").raw(uid_set).arg_string(mailbox);
  // COPY leaves the current folder unchanged; any responses it brings go through dispatch as
  // usual.
  TV_TRY(run(c));
  return {};
}

Status ImapSession::create(std::string_view mailbox) {
  Command c;
  c.raw("CREATE").arg_string(mailbox);
  TV_TRY(run(c));
  return {};
}

// Flags are checked one by one and joined into a parenthesised list, so {"\Seen", "\Draft"} gives
// (\Seen \Draft); with no flags the argument is omitted. The message always goes as a literal,
// which `run` sends after the server's continuation.
Result<AppendResult> ImapSession::append(std::string_view mailbox, const std::vector<std::string>& flags,
                                         std::string_view message) {
  Command c;
  c.raw("APPEND").arg_string(mailbox);
  if (!flags.empty()) {
    std::string list = "(";
    for (const auto& f : flags) {
      if (!is_flag_text(f)) return fail("invalid flag for APPEND");
      if (list.size() > 1) list += ' ';
      list += f;
    }
    list += ')';
    c.arg_raw(list);
  }
  c.arg_literal(message);
  TV_ASSIGN(Response done, run(c));
  AppendResult out;
  // A server with UIDPLUS names the new message in the tagged OK's APPENDUID code.
  if (done.text.code == "APPENDUID") {
    // "<uidvalidity> <uid>"
    auto sp = done.text.arg.find(' ');
    // The two numbers are split at the first space and each wrapped in a RespText so `code_number`
    // can parse it; "38505 3955" gives uid_validity 38505 and uid 3955. Without a space both stay
    // empty.
    if (sp != std::string::npos) {
      imap::RespText a{"", done.text.arg.substr(0, sp), ""};
      imap::RespText b{"", done.text.arg.substr(sp + 1), ""};
      out.uid_validity = imap::code_number(a);
      out.uid = imap::code_number(b);
    }
  }
  return out;
}

Status ImapSession::noop() {
  TV_TRY(run_simple("NOOP"));
  return {};
}

// The stream is closed whatever the answer, which makes `usable` false afterwards; a missing
// stream means the connection is already closed.
Status ImapSession::logout() {
  if (!stream_) return fail("the connection is closed");
  auto r = run_simple("LOGOUT");
  Status result;
  // Some servers close right after their BYE without the tagged OK.
  if (!r && bye_text_.empty()) result = fail(r.error());
  if (stream_) stream_->shutdown_quietly();
  stream_.reset();
  return result;
}

// The tag is recorded only once the server's continuation arrives, so `idle_wait` and `idle_done`
// run only after IDLE really began. Untagged responses before it are handled as during any
// command.
Status ImapSession::idle_start() {
  if (!idle_tag_.empty()) return fail("already idling");
  if (!usable()) return fail(broken_.empty() ? "the connection is closed" : broken_);
  const std::string tag = next_tag();
  TV_TRY(write(tag + " IDLE\r\n"));
  while (true) {
    TV_ASSIGN(Response r, read_response());
    if (r.kind == imap::Kind::continuation) {
      idle_tag_ = tag;
      return {};
    }
    if (r.kind == imap::Kind::tagged) {
      if (r.tag != tag) return broken("response with an unknown tag from the server");
      // An OK before the continuation means IDLE already ended, so no tag is recorded and the
      // session stays usable.
      if (r.status == imap::Status::ok) return fail("the server ended IDLE at once");
      return fail(imap_response_text(r));
    }
    dispatch(std::move(r), {});
  }
}

// Only an empty buffer waits on the socket, for what is left of the deadline; responses already
// buffered are read even after it passed. A time-out of that wait is an ordinary IdleWake::timeout
// that leaves the session usable, while other I/O errors break it. Example: 30 s of silence
// returns timeout after about 30 s; an EXISTS at 5 s returns change at once.
Result<IdleWake> ImapSession::idle_wait(std::optional<Millis> timeout) {
  if (idle_tag_.empty()) return fail("not idling");
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + timeout.value_or(timeouts_.idle);
  while (true) {
    if (rpos_ == rbuf_.size()) {
      auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
      if (left.count() <= 0) return IdleWake::timeout;
      if (!usable()) return fail(broken_.empty() ? "the connection is closed" : broken_);
      auto f = fill(kReadChunk, left);
      if (!f) {
        if (f.error().kind == imap::IoError::Kind::timeout) return IdleWake::timeout;
        return std::unexpected(broken(f.error().text).error());
      }
    }
    // Once a response has begun, the rest of it is bounded by the read time-out.
    TV_ASSIGN(Response r, read_response());
    // Continuations are skipped, since IDLE has already been accepted.
    if (r.kind == imap::Kind::continuation) continue;
    // A tagged answer here means the server ended IDLE on its own; the tag is cleared, so a
    // following `idle_done` fails with "not idling".
    if (r.kind == imap::Kind::tagged) {
      if (r.tag != idle_tag_) return std::unexpected(broken("response with an unknown tag from the server").error());
      idle_tag_.clear();
      return fail("the server ended IDLE: " + imap_response_text(r));
    }
    // BYE is tested before changes because it is untagged too; its text is kept for a later read
    // error.
    if (r.type == imap::Type::status && r.status == imap::Status::bye) {
      bye_text_ = imap_response_text(r);
      return IdleWake::closed;
    }
    // The waking response is consumed here rather than queued; responses of no interest, such as
    // OK notices, are skipped and the wait goes on.
    if (is_change(r)) return IdleWake::change;
  }
}

// Sends DONE and reads up to IDLE's tagged answer; changes arriving meanwhile reach the queue
// through dispatch. The tag is cleared on any tagged answer with the IDLE tag, a NO included.
Status ImapSession::idle_done() {
  if (idle_tag_.empty()) return fail("not idling");
  TV_TRY(write("DONE\r\n"));
  while (true) {
    TV_ASSIGN(Response r, read_response());
    if (r.kind == imap::Kind::continuation) continue;
    if (r.kind == imap::Kind::tagged) {
      if (r.tag != idle_tag_) return broken("response with an unknown tag from the server");
      idle_tag_.clear();
      if (r.status != imap::Status::ok) return fail(imap_response_text(r));
      return {};
    }
    dispatch(std::move(r), {});
  }
}

// Responses come out in arrival order, at most the 1024 newest.
std::vector<Response> ImapSession::take_unsolicited() {
  std::vector<Response> out(std::make_move_iterator(queued_.begin()), std::make_move_iterator(queued_.end()));
  queued_.clear();
  return out;
}

// Example: {3, 1, 3} gives "3,1,3", and an empty list gives an empty string.
std::string format_uid_set(const std::vector<uint32_t>& uids) {
  std::string out;
  for (uint32_t u : uids) {
    if (!out.empty()) out += ',';
    out += std::to_string(u);
  }
  return out;
}

// Example: "<<abc@host>>" and "abc@host" both give the argument "<abc@host>"; brackets inside the
// id are kept.
Command message_id_criteria(std::string_view message_id) {
  std::string_view id = message_id;
  while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
  Command criteria;
  criteria.raw("HEADER Message-ID").arg_string("<" + std::string(id) + ">");
  return criteria;
}

Result<std::vector<uint32_t>> find_uids_by_message_id(ImapSession& session, std::string_view message_id) {
  return session.uid_search(message_id_criteria(message_id));
}

// The flags are stored silently so no FETCH echoes come back. Without UIDPLUS the plain EXPUNGE
// removes every message flagged \Deleted in the folder, not only these UIDs.
Status delete_uids(ImapSession& session, const std::vector<uint32_t>& uids, bool uidplus) {
  if (uids.empty()) return {};
  std::string set = format_uid_set(uids);
  TV_TRY(session.uid_store(set, "+FLAGS.SILENT (\\Deleted)"));
  if (uidplus) return session.uid_expunge(set);
  return session.expunge();
}

}  // namespace tv
