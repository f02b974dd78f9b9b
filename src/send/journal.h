#pragma once
// The send journal: every mail is written down, with its Message-ID, its
// envelope recipients and its exact bytes, before it goes to the SMTP
// server.  The send path clears the entry in the same transaction in which
// it files the mail locally, or as soon as it knows the outcome otherwise
// (refused by the server, or a failure its caller is told of).  An entry of
// an earlier run of the program is therefore a send that the end of that
// run cut off: its mail may or may not have left.
#include <cstdint>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/result.h"

namespace tv {

struct JournalEntry {
  int64_t account_id = 0;
  std::string message_id;               // without angle brackets
  std::vector<std::string> recipients;  // the envelope's
  std::string request;                  // the send request as JSON
  // A draft or follow-up claimed for this send ("sending") stands for it:
  // the repair of cut-off rows reports that row instead.
  bool claimed = false;
  // The send files a copy into the server's Sent folder.
  bool file_copy = false;
  std::string raw;
};

// This run of the program: its own entries are never taken for cut-off ones,
// even when a send starts before the start-up repair has run.
const std::string& this_run();

// The caller holds the database lock for these.
Result<int64_t> journal_send(Conn& c, const JournalEntry& entry, int64_t now);
Status clear_journal_entry(Conn& c, int64_t id);

// Settles the entries of earlier runs, each in full or not at all (the
// caller runs this inside a transaction): its Sent copy is queued when its
// send would have filed one, and, unless a claimed row stands for it, a
// draft made from its request is left in "sending", so that the repair of
// cut-off sends marks it failed with the cut-off text and counts it.  The
// entry goes.  Answers how many entries there were.
Result<int64_t> recover_send_journal(Conn& c, int64_t now);

}  // namespace tv
