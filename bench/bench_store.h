#pragma once
// The generated store two benchmarks share: one account and `messages`
// messages over `threads` threads, in every folder and inbound kind.
#include <cstdio>
#include <string>

#include "core/db.h"

namespace tv::bench {

// Prints what failed; true when `r` holds no error.
template <class R>
bool ok(const R& r, const char* what) {
  if (!r) std::fprintf(stderr, "%s: %s\n", what, r.error().c_str());
  return bool(r);
}

// Inside the caller's transaction.
inline bool fill_account_and_messages(Conn& c, int messages, int threads) {
  if (!ok(c.execute("INSERT INTO accounts(name, email, imap_host, imap_port, imap_security, "
                    "smtp_host, smtp_port, smtp_security, username, created_at) VALUES ('B', "
                    "'b@example.com', 'i', 993, 'ssl', 's', 465, 'ssl', 'b', 0)"),
          "account"))
    return false;
  const char* folders[] = {"sent", "inbox", "sent", "inbox", "archive", "spam", "sent"};
  const char* kinds[] = {"", "", "auto", "bounce", ""};
  for (int i = 0; i < messages; ++i) {
    const int thread = i % threads;
    const int64_t date = 1700000000 + int64_t{i} * 37;
    if (!ok(c.execute("INSERT INTO messages(account_id, folder, mailbox, thread_key, from_addr, "
                      "to_addrs, subject, date, body_text, inbound_kind) VALUES (1, ?1, ?1, ?2, "
                      "'x@prospect.test', 'b@example.com', ?3, ?4, 'Halo, ini isi surat.', ?5)",
                      {std::string(folders[i % 7]), "thread-" + std::to_string(thread),
                       "Subject " + std::to_string(i), date, std::string(kinds[i % 5])}),
            "message"))
      return false;
  }
  return true;
}

}  // namespace tv::bench
