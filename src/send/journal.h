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
#include <utility>
#include <vector>

#include "core/db.h"
#include "core/result.h"

namespace tv {

// The text of a draft or follow-up whose send was cut off before its mail
// could leave.
inline constexpr const char* kCutOffBeforeSendingText =
    "Terputus sebelum terkirim: email ini kemungkinan besar belum keluar dan bisa dikirim ulang.";
// The text of one cut off while the server was still to answer: nobody knows
// whether the mail left, and no Sent copy is filed for it, so the text must
// not send the user looking for one.  (A row whose send ended where its copy
// is filed keeps the cautious text of the outbox, "Terputus saat mengirim.
// Cek folder Terkirim sebelum mengirim ulang.")
inline constexpr const char* kCutOffMayHaveLeftText =
    "Terputus saat mengirim: email ini mungkin sudah sampai ke penerima. Jika dikirim ulang, "
    "penerima bisa menerimanya dua kali.";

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

// What the settling of earlier runs' entries did.
struct JournalRecovery {
  int64_t failed = 0;  // rows it marked failed itself
  // The server Drafts copies (account id, Message-ID) of drafts whose sends
  // it finished: the caller removes them once the settling is committed, as
  // the send would have after its mail left.
  std::vector<std::pair<int64_t, std::string>> drafts_copies;
};

// Settles the entries of earlier runs, each in full or not at all (the
// caller runs this inside a transaction).
//  - accepted: what the send path does once the server took a mail is done
//    now, with the very functions it uses: the sent row stored, the outreach
//    record created or advanced and the follow-ups re-planned, the Sent
//    copy queued when the send would have filed one; the claimed draft is
//    deleted, the claimed follow-up marked sent.  Done once: the entry goes
//    in the same transaction, and the send path clears it in the one that
//    files the mail.
//  - journalled: the claimed row, or else a draft made from its request,
//    becomes "failed" with kCutOffBeforeSendingText.
//  - delivering (and an entry without a stage, of an older version): the
//    same with kCutOffMayHaveLeftText.
// An accepted entry whose request or bytes cannot be read back (a damaged
// file) cannot be finished: with a Sent copy to file, the copy is queued and
// its claimed row, or else a draft made from its request, is left in
// "sending", so that the repair of cut-off sends marks it failed with the
// cautious text that sends the user to Terkirim, and counts it; without
// one it is failed like a delivering entry.
Result<JournalRecovery> recover_send_journal(Conn& c, int64_t now);

}  // namespace tv
