/*
 * Keeps mail accounts in the accounts table and their passwords in a credential store that is
 * reached through one worker thread. Records move between JSON, database rows and the Account
 * struct through strict readers that reject out-of-range ports. Each password operation goes onto
 * a single process-wide CredentialQueue, whose worker runs them in submission order against the
 * store that set_credential_store last installed. store_password and read_password wait for their
 * result, while delete_password_later returns at once. delete_account combines the two halves: the
 * row and the cached setting go under the database lock, and the password goes afterwards through
 * the queue.
 */
#include "core/accounts.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "core/guard.h"
#include "core/json.h"
#include "core/settings.h"

namespace tv {

// Matching is exact and case-sensitive, so "STARTTLS" or an empty string also falls through to
// TLS.
Security security_of(const std::string& value) {
  if (value == "none") return Security::plain;
  if (value == "starttls") return Security::starttls;
  return Security::tls;
}

ojson account_to_json(const Account& a) {
  ojson o;
  o["id"] = a.id;
  o["name"] = a.name;
  o["email"] = a.email;
  o["imap_host"] = a.imap_host;
  o["imap_port"] = a.imap_port;
  o["imap_security"] = a.imap_security;
  o["smtp_host"] = a.smtp_host;
  o["smtp_port"] = a.smtp_port;
  o["smtp_security"] = a.smtp_security;
  o["username"] = a.username;
  o["signature"] = a.signature;
  o["signature_html"] = a.signature_html;
  return o;
}

// u64_max bounds both ports to 65535 before the casts to uint16_t, so the narrowing cannot wrap. A
// missing signature_html becomes an empty string.
Result<Account> account_from_json(const json& v) {
  TV_ASSIGN(auto r, RecordReader::open(v, "Account",
                                       {"id", "name", "email", "imap_host", "imap_port",
                                        "imap_security", "smtp_host", "smtp_port", "smtp_security",
                                        "username", "signature", "signature_html"}));
  Account a;
  TV_ASSIGN(a.id, r.i64("id"));
  TV_ASSIGN(a.name, r.str("name"));
  TV_ASSIGN(a.email, r.str("email"));
  TV_ASSIGN(a.imap_host, r.str("imap_host"));
  TV_ASSIGN(uint64_t ip, r.u64_max("imap_port", 65535));
  a.imap_port = static_cast<uint16_t>(ip);
  TV_ASSIGN(a.imap_security, r.str("imap_security"));
  TV_ASSIGN(a.smtp_host, r.str("smtp_host"));
  TV_ASSIGN(uint64_t sp, r.u64_max("smtp_port", 65535));
  a.smtp_port = static_cast<uint16_t>(sp);
  TV_ASSIGN(a.smtp_security, r.str("smtp_security"));
  TV_ASSIGN(a.username, r.str("username"));
  TV_ASSIGN(a.signature, r.str("signature"));
  TV_ASSIGN(a.signature_html, r.str_or("signature_html", ""));
  return a;
}

// Refuses any stored value outside 0..65535. The position is taken before strict_i64 reads the
// column, so the error names the offending column. For example, a stored 70000 fails with "Integer
// 70000 out of range at index" followed by that column's position.
static Result<uint16_t> port_col(RowReader& row) {
  const int i = row.position();
  TV_ASSIGN(int64_t v, row.strict_i64());
  if (v < 0 || v > 65535) return row.refuse(fmt::format("Integer {} out of range at index {}", v, i));
  return static_cast<uint16_t>(v);
}

// Columns are read in the exact order of the SELECT lists in query_accounts and load_account, and
// the row must then pass row.done().
Result<Account> read_account_row(const Stmt& st) {
  Account a;
  RowReader row(st);
  TV_ASSIGN(a.id, row.strict_i64());
  TV_ASSIGN(a.name, row.strict_text());
  TV_ASSIGN(a.email, row.strict_text());
  TV_ASSIGN(a.imap_host, row.strict_text());
  TV_ASSIGN(a.imap_port, port_col(row));
  TV_ASSIGN(a.imap_security, row.strict_text());
  TV_ASSIGN(a.smtp_host, row.strict_text());
  TV_ASSIGN(a.smtp_port, port_col(row));
  TV_ASSIGN(a.smtp_security, row.strict_text());
  TV_ASSIGN(a.username, row.strict_text());
  TV_ASSIGN(a.signature, row.strict_text());
  TV_ASSIGN(a.signature_html, row.strict_text());
  TV_TRY(row.done());
  return a;
}

// One unreadable row fails the whole listing rather than being skipped. Rows come back ordered by
// id.
Result<std::vector<Account>> query_accounts(Conn& c) {
  TV_ASSIGN(Stmt st, c.prepare("SELECT id, name, email, imap_host, imap_port, imap_security, "
                               "smtp_host, smtp_port, smtp_security, username, signature, "
                               "signature_html FROM accounts ORDER BY id"));
  std::vector<Account> out;
  while (true) {
    TV_ASSIGN(bool row, st.step());
    if (!row) break;
    TV_ASSIGN(Account a, read_account_row(st));
    out.push_back(std::move(a));
  }
  return out;
}

// An unknown id answers kNoRows, the same error that update_account gives.
Result<Account> load_account(Conn& c, int64_t id) {
  TV_ASSIGN(Stmt st, c.prepare("SELECT id, name, email, imap_host, imap_port, imap_security, "
                               "smtp_host, smtp_port, smtp_security, username, signature, "
                               "signature_html FROM accounts WHERE id = ?1"));
  st.bind(1, id);
  TV_ASSIGN(bool row, st.step());
  if (!row) return fail(kNoRows);
  return read_account_row(st);
}

// Ports are widened to int64_t for binding. created_at is stored but is not a field of Account, so
// read_account_row never returns it.
Result<int64_t> insert_account(Conn& c, const Account& acc, int64_t created_at) {
  TV_TRY(c.execute(
      "INSERT INTO accounts(name, email, imap_host, imap_port, imap_security, smtp_host, "
      "smtp_port, smtp_security, username, signature, created_at, signature_html)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      {acc.name, acc.email, acc.imap_host, static_cast<int64_t>(acc.imap_port), acc.imap_security,
       acc.smtp_host, static_cast<int64_t>(acc.smtp_port), acc.smtp_security, acc.username,
       acc.signature, created_at, acc.signature_html}));
  return c.last_insert_rowid();
}

Status update_account(Conn& c, const Account& acc) {
  // acc.id binds to ?1, the WHERE placeholder, and the eleven fields follow as ?2 to ?12. The
  // returned count is the number of rows changed.
  TV_ASSIGN(int64_t changed,
            c.execute("UPDATE accounts SET name=?2, email=?3, imap_host=?4, imap_port=?5, "
                      "imap_security=?6, smtp_host=?7, smtp_port=?8, smtp_security=?9, "
                      "username=?10, signature=?11, signature_html=?12 WHERE id=?1",
                      {acc.id, acc.name, acc.email, acc.imap_host,
                       static_cast<int64_t>(acc.imap_port), acc.imap_security, acc.smtp_host,
                       static_cast<int64_t>(acc.smtp_port), acc.smtp_security, acc.username,
                       acc.signature, acc.signature_html}));
  // An id without a row (deleted meanwhile, or never stored) must not
  // answer success and leave a password behind that belongs to no account,
  // and that a later account with that id would inherit.
  if (changed == 0) return fail(kNoRows);
  return {};
}

// Removes only the row; delete_account also removes the cached sender check and the password.
Status delete_account_row(Conn& c, int64_t id) {
  TV_TRY(c.execute("DELETE FROM accounts WHERE id=?1", {id}));
  return {};
}

Status delete_account(Db& db, int64_t id) {
  {
    auto lock = db.lock();
    TV_TRY(delete_account_row(*lock, id));
    // Ids are reused: a later account with this id must not inherit the
    // cached sender check of this one.
    TV_TRY(delete_setting(*lock, fmt::format("auth:{}", id)));
  }
  // The credential goes after the lock is released and off the caller's
  // executor: a keyring that asks to be unlocked must not freeze every
  // other command. The credential queue keeps the order, so a new account
  // saved later with the same id keeps its password.
  delete_password_later(id);
  return {};
}

// ---- Credentials ----------------------------------------------------------------

std::string credential_user(int64_t account_id) { return fmt::format("account-{}", account_id); }

namespace {

// One thread runs every credential operation in submission order.
class CredentialQueue {
 public:
  // worker_ is declared last, so the mutex, condition variable, queue and flag are all constructed
  // before loop() can touch them.
  CredentialQueue() : worker_([this] { loop(); }) {}
  // loop returns only when stop_ is set and the queue is empty, so operations posted before exit
  // still run before the join completes.
  ~CredentialQueue() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  void set_store(std::shared_ptr<CredentialStore> s) {
    std::lock_guard lk(mu_);
    store_ = std::move(s);
  }
  // Notified under the lock: a caller's last touch of the queue is then
  // ordered before whoever takes the lock next, the destructor at exit
  // among them (the callers include detached threads that nothing joins).
  void post(std::function<void(CredentialStore&)> op) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(op));
    cv_.notify_all();
  }
  // Blocks until the worker has run op, so it must not be called from inside a queued operation.
  // If op throws, the lambda holding the promise is destroyed without a value, get() throws
  // future_error, and the caller receives when_absent.
  template <class R>
  R run(std::function<R(CredentialStore&)> op, R when_absent) {
    auto p = std::make_shared<std::promise<R>>();
    auto f = p->get_future();
    post([p, op](CredentialStore& s) { p->set_value(op(s)); });
    try {
      return f.get();
    } catch (const std::future_error&) {
      return when_absent;
    }
  }
  // The queue runs in order, so the marker is reached only after every operation posted before it
  // has run, including ones that threw.
  void flush() {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    post([p](CredentialStore&) { p->set_value(); });
    f.wait();
  }

 private:
  // The store pointer is copied under the lock, so set_store can swap stores while an operation is
  // still running on the old one, which the copy keeps alive.
  void loop() {
    while (true) {
      std::function<void(CredentialStore&)> op;
      std::shared_ptr<CredentialStore> s;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
        if (q_.empty()) return;
        op = std::move(q_.front());
        q_.pop_front();
        s = store_;
      }
      // An operation that throws ends alone: a caller waiting on it gets
      // the promise it never kept, read as "unavailable".
      guarded("credential operation", [&] {
        if (s) {
          op(*s);
        } else {
          MemoryCredentialStore none;  // no store configured: nothing is found
          op(none);
        }
      });
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void(CredentialStore&)>> q_;
  std::shared_ptr<CredentialStore> store_;
  bool stop_ = false;
  std::thread worker_;
};

// A function-local static: it is built on first use, initialised once even under concurrent first
// calls, and destroyed at exit, when its destructor drains the queue and joins the worker.
CredentialQueue& queue() {
  static CredentialQueue q;
  return q;
}

}  // namespace

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  queue().set_store(std::move(store));
}

// Blocks the caller until the store answers. The user name is "account-" followed by the id, so
// account 7 becomes "account-7".
Status store_password(int64_t account_id, const std::string& password) {
  std::string user = credential_user(account_id);
  return queue().run<Status>(
      [user, password](CredentialStore& s) { return s.set_password(user, password); },
      fail("credential store unavailable"));
}

// Any failure, including an unavailable store or one that threw, is wrapped in a user-facing
// message that carries the underlying error text.
Result<std::string> read_password(int64_t account_id) {
  std::string user = credential_user(account_id);
  auto r = queue().run<Result<std::string>>(
      [user](CredentialStore& s) { return s.get_password(user); },
      fail("credential store unavailable"));
  if (!r)
    return failf(
        "Password akun tidak ditemukan di keyring sistem ({}). Edit akun dan isi ulang App "
        "Password.",
        r.error());
  return r;
}

// Returns without waiting, and the result of the delete, "not found" included, is discarded.
void delete_password_later(int64_t account_id) {
  std::string user = credential_user(account_id);
  queue().post([user](CredentialStore& s) { (void)s.delete_password(user); });
}

void flush_credential_queue() { queue().flush(); }

// Each operation takes the store's own mutex. Setting a password for an existing user overwrites
// the old one.
Status MemoryCredentialStore::set_password(const std::string& user, const std::string& password) {
  std::lock_guard lk(mu_);
  entries_[user] = password;
  return {};
}

Result<std::string> MemoryCredentialStore::get_password(const std::string& user) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(user);
  if (it == entries_.end()) return fail("not found");
  return it->second;
}

// Deleting a user with no entry fails with "not found".
Status MemoryCredentialStore::delete_password(const std::string& user) {
  std::lock_guard lk(mu_);
  if (!entries_.erase(user)) return fail("not found");
  return {};
}

}  // namespace tv
