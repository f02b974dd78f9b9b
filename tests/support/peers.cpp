/*
 * Loads the peers.env file once per process, parses it into a Peers record and checks that the
 * recorded Dovecot and SMTP processes are still alive; peers() and peers_problem() expose the
 * outcome of that single load. The helpers built on it (deliver_mail, maildir_count,
 * wait_maildir_count, run_doveadm) first fetch the loaded peers through need_peers and fail with
 * the recorded problem when there are none. Delivery spawns dovecot-lda with the message on an
 * in-memory file as stdin and its stderr on a second one, then polls waitpid against a deadline;
 * doveadm is spawned and polled the same way. Peers::maildir_path turns folder names into
 * Maildir++ paths and rejects unknown users and odd names before any process runs.
 */
#include "support/peers.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/text.h"
#include "core/unique_fd.h"

// Passed to posix_spawn so dovecot-lda and doveadm inherit the test process's environment
// unchanged.
extern char** environ;

namespace tv::test {
namespace {

namespace fs = std::filesystem;

// load reads one byte more than this, so an oversized file is reported instead of being silently
// cut.
constexpr size_t kMaxEnvFile = 64 * 1024;
// Also printed through count() in the time-out message, e.g. "within 30 s".
constexpr auto kLdaTimeout = std::chrono::seconds(30);

// Returns a view into the argument, which must outlive it; the unsigned char casts keep bytes
// above 0x7f from reaching isspace as negative values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An unset variable and one set to the empty string are treated alike; callers only test empty().
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A recorded PID counts as running unless it is gone or a zombie (kill(pid, 0) succeeds on
// zombies, and a peer whose starter exited is reaped by PID 1 only eventually).
bool process_alive(long pid) {
  // PIDs 0 and 1 never count as a peer; parse_number already requires at least 2.
  if (pid <= 1) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  // The command name in parentheses may itself contain ") ", so the last one is taken; the state
  // letter follows it, e.g. "1234 (dovecot) S ..." yields 'S' (alive), while 'Z' is a zombie.
  auto close = stat.rfind(") ");
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// from_chars must consume the whole value, so "143x", " 143" and "" all fail; both bounds are
// inclusive, so TV_IMAP_PORT=0 fails against 1..65535.
Result<long> parse_number(const std::map<std::string, std::string>& vars, const std::string& key,
                          long lo, long hi) {
  auto it = vars.find(key);
  if (it == vars.end()) return failf("peers.env has no {}", key);
  long v = 0;
  const auto& s = it->second;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi)
    return failf("peers.env: {} is not a number in {}..{}: '{}'", key, lo, hi, s);
  return v;
}

// A key that is present but has an empty value is reported as missing.
Result<std::string> required(const std::map<std::string, std::string>& vars, const std::string& key) {
  auto it = vars.find(key);
  if (it == vars.end() || it->second.empty()) return failf("peers.env has no {}", key);
  return it->second;
}

// Either ok with peers filled in, or not ok with problem explaining why.
struct Loaded {
  Peers peers;
  bool ok = false;
  std::string problem;
};

// TV_PEERS_ENV takes precedence over TV_PEERS_DIR/peers.env; the first problem found ends the
// load.
Loaded load() {
  Loaded out;
  std::string path = env_or_empty("TV_PEERS_ENV");
  if (path.empty()) {
    std::string dir = env_or_empty("TV_PEERS_DIR");
    if (dir.empty()) {
      out.problem = "TV_PEERS_ENV is not set (start the peers with tests/harness/up.sh DIR)";
      return out;
    }
    path = dir + "/peers.env";
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    out.problem = path + " cannot be read";
    return out;
  }
  // gcount reports the bytes actually read: a file of exactly 64 KiB passes, and one byte more
  // fails.
  std::string text(kMaxEnvFile + 1, '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(f.gcount()));
  if (text.size() > kMaxEnvFile) {
    out.problem = path + " is too large";
    return out;
  }
  auto parsed = parse_peers_env(text);
  if (!parsed) {
    out.problem = path + ": " + parsed.error();
    return out;
  }
  // Liveness is checked only here, at the single load; a peer that dies later is not noticed by
  // peers().
  if (!process_alive(parsed->dovecot_pid)) {
    out.problem = fmt::format("{}: Dovecot (pid {}) is not running", path, parsed->dovecot_pid);
    return out;
  }
  if (!process_alive(parsed->smtp_pid)) {
    out.problem = fmt::format("{}: the SMTP sink (pid {}) is not running", path, parsed->smtp_pid);
    return out;
  }
  out.peers = std::move(*parsed);
  out.ok = true;
  return out;
}

// The function-local static makes load run once, with thread-safe initialisation; environment
// changes after the first call have no effect.
const Loaded& loaded() {
  static const Loaded l = load();
  return l;
}

// The error carries peers_problem(), so a test sees why the peers are missing.
Result<const Peers*> need_peers() {
  const Peers* p = peers();
  if (!p) return fail("no test peers: " + peers_problem());
  return p;
}

// Counts regular files whose names do not start with a dot; a missing or unreadable directory
// yields 0, not an error.
int count_files(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.empty() && name[0] != '.' && it->is_regular_file(ec)) ++n;
  }
  return n;
}

// Owns the file-action object so that it is destroyed on every return path of deliver_mail;
// copying would destroy it twice.
struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

// The child wrote through a shared file offset, so the file is rewound first; reading stops once
// limit is reached, and the last chunk's overshoot is cut before trimming.
std::string read_all(int fd, size_t limit) {
  std::string out;
  if (::lseek(fd, 0, SEEK_SET) < 0) return out;
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > limit) out.resize(limit);
  return std::string(trim(out));
}

}  // namespace

// Later duplicates of a key overwrite earlier ones in vars; required keys are checked only after
// every line has been read.
Result<Peers> parse_peers_env(std::string_view text) {
  Peers p;
  std::istringstream in{std::string(text)};
  std::string raw;
  int lineno = 0;
  while (std::getline(in, raw)) {
    ++lineno;
    auto line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    // "export " is 7 characters; the remainder is trimmed again.
    if (line.starts_with("export ")) line = trim(line.substr(7));
    auto eq = line.find('=');
    // A line like "=x" or "FOO" fails with its 1-based line number.
    if (eq == std::string_view::npos || eq == 0) return failf("peers.env line {}: no KEY=VALUE", lineno);
    std::string key(line.substr(0, eq));
    for (char c : key)
      if (!(std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
            c == '_'))
        return failf("peers.env line {}: bad key '{}'", lineno, key);
    auto value = line.substr(eq + 1);
    // Quotes are removed only when both ends match and no escapes are processed: "'abc\"" stays as
    // written, and '' becomes empty.
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    p.vars[key] = std::string(value);
  }
  const auto& v = p.vars;
  TV_ASSIGN(p.dir, required(v, "TV_PEERS_DIR"));
  TV_ASSIGN(p.ca_file, required(v, "TV_CA_FILE"));
  TV_ASSIGN(p.imap_host, required(v, "TV_IMAP_HOST"));
  TV_ASSIGN(p.smtp_host, required(v, "TV_SMTP_HOST"));
  TV_ASSIGN(p.smtp_sent_dir, required(v, "TV_SMTP_SENT_DIR"));
  TV_ASSIGN(p.mail_dir, required(v, "TV_MAIL_DIR"));
  // Parsed as long and then narrowed; the 1..65535 range makes the int casts lossless.
  TV_ASSIGN(long imap_port, parse_number(v, "TV_IMAP_PORT", 1, 65535));
  TV_ASSIGN(long imaps_port, parse_number(v, "TV_IMAPS_PORT", 1, 65535));
  TV_ASSIGN(long smtp_port, parse_number(v, "TV_SMTP_PORT", 1, 65535));
  TV_ASSIGN(long starttls_port, parse_number(v, "TV_SMTP_STARTTLS_PORT", 1, 65535));
  TV_ASSIGN(long tls_port, parse_number(v, "TV_SMTP_TLS_PORT", 1, 65535));
  p.imap_port = static_cast<int>(imap_port);
  p.imaps_port = static_cast<int>(imaps_port);
  p.smtp_port = static_cast<int>(smtp_port);
  p.smtp_starttls_port = static_cast<int>(starttls_port);
  p.smtp_tls_port = static_cast<int>(tls_port);
  // The 2..2^30 range (1073741824) excludes 0 and 1, so process_alive never sees them.
  TV_ASSIGN(p.dovecot_pid, parse_number(v, "TV_DOVECOT_PID", 2, 1L << 30));
  TV_ASSIGN(p.smtp_pid, parse_number(v, "TV_SMTP_PID", 2, 1L << 30));
  TV_ASSIGN(std::string users, required(v, "TV_TEST_USERS"));
  std::istringstream us(users);
  // Entries are separated by whitespace and split at the first colon, so the password may contain
  // colons: "a@x:p:q" gives user "a@x" and password "p:q".
  for (std::string up; us >> up;) {
    auto colon = up.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == up.size())
      return failf("peers.env: TV_TEST_USERS entry '{}' is not user:password", up);
    p.users.push_back({up.substr(0, colon), up.substr(colon + 1)});
  }
  // A value of only spaces passes required() but yields no users.
  if (p.users.empty()) return fail("peers.env: TV_TEST_USERS is empty");
  auto conf = v.find("TV_DOVECOT_CONF");
  p.dovecot_conf = conf != v.end() && !conf->second.empty() ? conf->second : p.dir + "/dovecot.conf";
  auto lda = v.find("TV_DOVECOT_LDA");
  p.dovecot_lda = lda != v.end() && !lda->second.empty() ? lda->second : "/usr/lib/dovecot/dovecot-lda";
  return p;
}

// Exact, case-sensitive match; with duplicate users the first one wins.
std::string Peers::password(std::string_view email) const {
  for (const auto& u : users)
    if (u.email == email) return u.password;
  return {};
}

// The user must be listed in users; INBOX, in any letter case, maps to the Maildir root, and bob's
// "a/b" maps to <mail_dir>/bob/Maildir/.a.b.
Result<std::string> Peers::maildir_path(std::string_view user, std::string_view folder) const {
  bool known = false;
  for (const auto& u : users) known = known || u.email == user;
  if (!known) return failf("'{}' is not a test user", user);
  std::string base = mail_dir + "/" + std::string(user) + "/Maildir";
  if (iequals_ascii(folder, "INBOX")) return base;
  // Maildir++ layout: folder "a/b" lives in Maildir/.a.b; names are kept to plain ASCII without
  // dots so that the mapping is one-to-one (no modified UTF-7, no escaping).
  if (folder.empty() || folder.front() == '/' || folder.back() == '/' || folder.find("//") != std::string_view::npos)
    return failf("bad folder name '{}'", folder);
  std::string on_disk = ".";
  for (char c : folder) {
    auto u = static_cast<unsigned char>(c);
    // Control characters, non-ASCII bytes, '.', '~' and '\\' are rejected, so no two folder names
    // map to the same directory.
    if (u < 0x20 || u > 0x7e || c == '.' || c == '~' || c == '\\') return failf("bad folder name '{}'", folder);
    on_disk += c == '/' ? '.' : c;
  }
  return base + "/" + on_disk;
}

// Points into the static Loaded, so it stays valid for the life of the process.
const Peers* peers() {
  const auto& l = loaded();
  return l.ok ? &l.peers : nullptr;
}

// The static empty string keeps the returned reference valid when there is no problem.
const std::string& peers_problem() {
  static const std::string none;
  const auto& l = loaded();
  return l.ok ? none : l.problem;
}

// Only the exact value "1" counts; "true" or "yes" do not.
bool peers_required() { return env_or_empty("TV_REQUIRE_PEERS") == "1"; }

// The user, folder and message are all checked before any process is spawned.
Status deliver_mail(std::string_view user, std::string_view raw_rfc822, std::string_view folder) {
  TV_ASSIGN(const Peers* p, need_peers());
  TV_TRY(p->maildir_path(user, folder));  // refuses unknown users and odd folder names
  if (raw_rfc822.empty()) return fail("deliver_mail: empty message");

  // Both memfds are close-on-exec, so only the dup2'd copies reach the child, as stdin and stderr.
  UniqueFd in(::memfd_create("tv-mail", MFD_CLOEXEC));
  UniqueFd err(::memfd_create("tv-lda-err", MFD_CLOEXEC));
  if (!in || !err) return failf("memfd_create: {}", std::strerror(errno));
  if (auto w = write_all_to(in.get(), raw_rfc822); !w) return failf("write: {}", w.error());
  // The write left the offset at the end; the child shares this offset, so it must be rewound for
  // dovecot-lda to read from the start.
  if (::lseek(in.get(), 0, SEEK_SET) < 0) return failf("lseek: {}", std::strerror(errno));

  std::string user_s(user), folder_s(folder);
  std::vector<std::string> args = {p->dovecot_lda, "-c", p->dovecot_conf, "-d", user_s};
  // Comparing resolved paths sends "inbox" or "Inbox" without -m; the value() calls cannot fail,
  // because the user and folder were checked above.
  if (p->maildir_path(user, folder).value() != p->maildir_path(user, "INBOX").value()) {
    args.push_back("-m");
    args.push_back(folder_s);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnActions fa;
  posix_spawn_file_actions_adddup2(&fa.a, in.get(), STDIN_FILENO);
  posix_spawn_file_actions_addopen(&fa.a, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.a, err.get(), STDERR_FILENO);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so dovecot_lda must be a path; rc is an error number, not
  // errno.
  int rc = posix_spawn(&pid, argv[0], &fa.a, nullptr, argv.data(), environ);
  if (rc != 0) return failf("cannot run {}: {}", args[0], std::strerror(rc));

  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + kLdaTimeout;
  for (;;) {
    // Polled every 5 ms until exit or the deadline; on time-out the child is killed and reaped so
    // that no zombie is left.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return failf("waitpid: {}", std::strerror(errno));
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return failf("dovecot-lda for {} did not finish within {} s", user, kLdaTimeout.count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Only exit 0 succeeds; otherwise the exit code or signal is reported with up to 4096 trimmed
  // bytes of stderr.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string why = WIFEXITED(status) ? fmt::format("exit {}", WEXITSTATUS(status))
                                      : fmt::format("signal {}", WTERMSIG(status));
  return failf("dovecot-lda for {} failed ({}): {}", user, why, read_all(err.get(), 4096));
}

Result<int> maildir_count(std::string_view user, std::string_view folder) {
  TV_ASSIGN(const Peers* p, need_peers());
  TV_ASSIGN(std::string dir, p->maildir_path(user, folder));
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    // Dovecot lists INBOX and the special-use folders from the first login on but makes their
    // Maildir folders only when something is stored there.
    for (const char* always : {"INBOX", "Drafts", "Sent", "Trash", "Junk", "Archive"})
      if (dir == p->maildir_path(user, always).value()) return 0;
    return failf("folder '{}' of {} does not exist ({})", folder, user, dir);
  }
  // Messages in tmp/ are not counted.
  return count_files(fs::path(dir) / "new") + count_files(fs::path(dir) / "cur");
}

Result<int> wait_maildir_count(std::string_view user, std::string_view folder, int at_least,
                               std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // An error from maildir_count is returned at once; the count is checked at least once, even
    // with a zero timeout.
    TV_ASSIGN(int n, maildir_count(user, folder));
    if (n >= at_least || std::chrono::steady_clock::now() >= deadline) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The command path is fixed at /usr/bin/doveadm; with no file actions the child writes to the
// test's own stdout and stderr, and nothing is captured.
Status run_doveadm(std::vector<std::string> args) {
  TV_ASSIGN(const Peers* p, need_peers());
  std::vector<std::string> full = {"/usr/bin/doveadm", "-c", p->dovecot_conf};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return fail("cannot run doveadm");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return fail("doveadm did not finish");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A non-zero exit and death by a signal both give the same "doveadm failed".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("doveadm failed");
  return {};
}

}  // namespace tv::test
