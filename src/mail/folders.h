#pragma once
// The stored folder list of an account: folder kinds, display names and the
// `mailboxes` rows kept in step with the server's LIST.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts.h"
#include "core/db.h"
#include "core/result.h"
#include "mail/imap/response.h"

namespace tv {

class ImapSession;

// One folder as it is stored: the server's name, its kind and display name.
struct PlannedMailbox {
  std::string name;
  std::string kind;
  std::string display;
  bool operator==(const PlannedMailbox&) const = default;
};

// Modified UTF-7 of folder names decoded to UTF-8; what cannot be decoded
// stays as it was. Never fails.
std::string decode_mailbox_name(std::string_view name);

// Kinds and display names for a LIST answer: special-use folders first,
// unselectable ones left out, each kind but "inbox" and "other" given once.
std::vector<PlannedMailbox> plan_mailbox_list(const std::vector<imap::ListEntry>& entries);

// The caller holds the database lock for these.
Status upsert_mailbox(Conn& c, int64_t account_id, const std::string& name, const std::string& kind,
                      const std::string& display);
Result<std::optional<std::string>> find_mailbox_by_kind(Conn& c, int64_t account_id, const std::string& kind);
// Writes the planned rows and, when any folder was listed, removes the
// stored folders (and their messages) the list no longer shows.
Status store_mailbox_list(Conn& c, int64_t account_id, const std::vector<PlannedMailbox>& planned);

// LIST over an open session, then the rows written under one hold of the
// database lock. LIST failure: "Gagal membaca daftar folder: {}".
Status sync_mailbox_list(ImapSession& session, Db& db, int64_t account_id);

// Makes the stored folder list of the account current on a connection of
// its own: connect, sync_mailbox_list, LOGOUT (its failure ignored).
Status refresh_folder_list(Db& db, const Account& account, const std::string& password);

}  // namespace tv
