#pragma once
// The send journal: every mail is written down, with its Message-ID, its
// envelope recipients and its exact bytes, before it goes to the SMTP
// server.  The send path clears the entry in the same transaction in which
// it files the mail locally, or as soon as it knows the outcome otherwise
// (refused by the server, or a failure its caller is told of).  An entry of
// an earlier run of the program is therefore a send that the end of that
// run cut off.
//
// The entry also says how far its send got, and so whether its mail may
// have left:
//   journalled  the last bytes of the mail were not yet handed to the SMTP
//               client, so the server cannot have taken it: it did not leave;
//   delivering  the whole mail was handed over and the server's answer not
//               yet heard: nobody can know whether it left;
//   accepted    the server took it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/result.h"

namespace tv {

// The text of a draft or follow-up whose send was cut off before its mail
// could leave.  (One cut off later keeps the cautious text of the outbox,
// "Terputus saat mengirim. Cek folder Terkirim sebelum mengirim ulang.")
inline constexpr const char* kCutOffBeforeSendingText =
    "Terputus sebelum terkirim: email ini kemungkinan besar belum keluar dan bisa dikirim ulang.";

enum class JournalStage { journalled, delivering, accepted };

struct JournalEntry {
  int64_t account_id = 0;
  std::string message_id;               // without angle brackets
  std::vector<std::string> recipients;  // the envelope's
  std::string request;                  // the send request as JSON
  // A draft or follow-up claimed for this send ("sending") stands for it:
  // the repair of cut-off rows reports that row instead.
  std::optional<int64_t> claimed_draft;
  std::optional<int64_t> claimed_followup;
  // The send files a copy into the server's Sent folder.
  bool file_copy = false;
  std::string raw;
};

// This run of the program: its own entries are never taken for cut-off ones,
// even when a send starts before the start-up repair has run.
const std::string& this_run();

// The caller holds the database lock for these.  A new entry is
// "journalled".
Result<int64_t> journal_send(Conn& c, const JournalEntry& entry, int64_t now);
Status set_journal_stage(Conn& c, int64_t id, JournalStage stage);
Status clear_journal_entry(Conn& c, int64_t id);

// Settles the entries of earlier runs, each in full or not at all (the
// caller runs this inside a transaction).  An accepted entry's Sent copy is
// queued when its send would have filed one; no other entry gets one, as a
// copy in Sent tells the user the mail left.  A journalled entry's claimed
// row, or else a draft made from its request, becomes "failed" with
// kCutOffBeforeSendingText.  Of the others, unless a claimed row stands for
// it, a draft made from its request is left in "sending", so that the
// repair of cut-off sends marks it failed with the cautious cut-off text
// and counts it.  The entry goes.  Answers how many rows it marked failed
// itself.
Result<int64_t> recover_send_journal(Conn& c, int64_t now);

}  // namespace tv
