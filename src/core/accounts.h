#pragma once
// Mail accounts: the record, reading rows, and the password in the credential store.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db.h"

namespace tv {

struct Account {
  int64_t id = 0;
  std::string name;
  std::string email;
  std::string imap_host;
  uint16_t imap_port = 0;
  std::string imap_security;
  std::string smtp_host;
  uint16_t smtp_port = 0;
  std::string smtp_security;
  std::string username;
  std::string signature;
  std::string signature_html;
};

// Connection security: exactly "none" is plain, exactly "starttls" upgrades
// before login, anything else is TLS from the first byte.
enum class Security { plain, starttls, tls };
Security security_of(const std::string& value);

nlohmann::ordered_json account_to_json(const Account& a);
// Reads the `account` argument: eleven required fields, signature_html optional.
Result<Account> account_from_json(const nlohmann::json& v);

Result<Account> read_account_row(const Stmt& st);
Result<std::vector<Account>> query_accounts(Conn& c);
Result<Account> load_account(Conn& c, int64_t id);
// The caller holds the database lock for these three.  insert_account
// answers the new id; update_account fails with kNoRows when no row has the
// account's id.
Result<int64_t> insert_account(Conn& c, const Account& acc, int64_t created_at);
Status update_account(Conn& c, const Account& acc);
Status delete_account_row(Conn& c, int64_t id);

// Deletes the account (its mail, records and folders go with it), its cached
// sender check, and then, off the lock, its stored password.
Status delete_account(Db& db, int64_t id);

// The credential store: three operations on (service "tarvelo", user).
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Status set_password(const std::string& user, const std::string& password) = 0;
  virtual Result<std::string> get_password(const std::string& user) = 0;
  virtual Status delete_password(const std::string& user) = 0;
};

// Credential operations run in submission order on one thread of their own,
// so a delete queued for an account id can never overtake a later save for a
// reused id, and a keyring prompt never blocks the caller that queued a delete.
void set_credential_store(std::shared_ptr<CredentialStore> store);

inline constexpr const char* kCredentialService = "tarvelo";
std::string credential_user(int64_t account_id);

Status store_password(int64_t account_id, const std::string& password);
Result<std::string> read_password(int64_t account_id);

// A function from an account id to its password or an error text
// (read_password in the program; tests hand in their own).
using PasswordProvider = std::function<Result<std::string>(int64_t account_id)>;
// Queues the removal of an account's credential and returns at once.
void delete_password_later(int64_t account_id);
// Waits until every queued credential operation has run (tests, shutdown).
void flush_credential_queue();

// In-memory store for unit tests.
class MemoryCredentialStore : public CredentialStore {
 public:
  Status set_password(const std::string& user, const std::string& password) override;
  Result<std::string> get_password(const std::string& user) override;
  Status delete_password(const std::string& user) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> entries_;
};

}  // namespace tv
