/*
 * Declares every command the back end answers: its name, its arguments with their kind and whether
 * each may be left out, and where it runs. Dispatcher::add accepts a body only for a name found
 * here and copies the matching entry into its registration. Each call's arguments are then read
 * from the JSON by this list, in this order. A record argument also names its record type, and the
 * registering code must bring a reader for it under the argument's key.
 */
#include "core/dispatcher.h"

namespace tv {

namespace {

// One-letter makers of ArgSpec: an O prefix marks the argument optional, which read_args stores as
// an empty value when it is absent or null; the fourth field stays empty except for records.
ArgSpec I(const char* k) { return {k, ArgKind::integer, false, ""}; }
ArgSpec OI(const char* k) { return {k, ArgKind::integer, true, ""}; }
// N is read as an unsigned integer and refused above INT64_MAX, then stored as int64_t like I, so
// Args::i64 reads both.
ArgSpec N(const char* k) { return {k, ArgKind::nonneg_integer, false, ""}; }
ArgSpec T(const char* k) { return {k, ArgKind::text, false, ""}; }
ArgSpec OT(const char* k) { return {k, ArgKind::text, true, ""}; }
// A flag made by F is required, so a call to domain_info or check_sender_auth without force fails
// rather than defaulting to false.
ArgSpec F(const char* k) { return {k, ArgKind::flag, false, ""}; }
ArgSpec OF(const char* k) { return {k, ArgKind::flag, true, ""}; }
ArgSpec LI(const char* k) { return {k, ArgKind::list_integer, false, ""}; }
ArgSpec LT(const char* k) { return {k, ArgKind::list_text, false, ""}; }
// A two-element JSON array [integer, text], stored as a pair; any other length is refused with the
// length it had.
ArgSpec OP(const char* k) { return {k, ArgKind::pair, true, ""}; }
// Dispatcher::add refuses a body for a command with an R argument unless the body brings a reader
// under that argument's key.
ArgSpec R(const char* k, const char* rec) { return {k, ArgKind::record, false, rec}; }

// Where a call runs: main commands go through a pool of one thread and so run one after another,
// while dispatch sends every other mode, runtime included, to the shared pool.
constexpr Mode M = Mode::main;
constexpr Mode P = Mode::pool;
constexpr Mode RT = Mode::runtime;

}  // namespace

// A function-local static built on first use, so the references and the pointers find_command_spec
// returns stay valid for the rest of the process.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"list_accounts", {}, M},
      {"save_account", {R("account", "Account"), OT("password")}, P},
      {"test_account", {R("account", "Account"), T("password")}, P},
      {"delete_account", {I("id")}, M},
      {"get_setting", {T("key")}, M},
      {"set_setting", {T("key"), T("value")}, M},
      {"check_update", {}, RT},
      {"install_update", {}, RT},
      {"sync_all", {OP("openMailbox")}, P},
      {"sync_mailbox", {I("accountId"), T("mailbox")}, P},
      {"list_mailboxes", {I("accountId")}, M},
      {"counts", {}, M},
      {"list_messages",
       {T("folder"), OI("accountId"), OT("mailbox"), T("query"), OT("filter"), I("limit"),
        I("offset")},
       M},
      {"get_message", {I("id"), OF("markRead")}, M},
      {"message_action", {LI("ids"), T("action"), OT("target")}, P},
      {"mark_all_read", {T("folder"), OI("accountId"), OT("mailbox"), OT("filter")}, P},
      {"save_attachment", {I("messageId"), N("index"), T("dest")}, P},
      {"send_email", {R("req", "SendRequest"), OI("draftId")}, P},
      {"save_draft", {OI("id"), T("payload")}, M},
      {"list_drafts", {}, M},
      {"get_draft", {I("id")}, M},
      {"delete_draft", {I("id")}, M},
      {"schedule_draft", {I("id"), I("at")}, M},
      {"unschedule_draft", {I("id")}, M},
      {"import_server_draft", {I("messageId")}, M},
      {"sync_draft_to_server", {I("id")}, P},
      {"list_templates", {}, M},
      {"save_template", {R("template", "Template")}, M},
      {"delete_template", {I("id")}, M},
      {"image_data_uri", {T("path")}, M},
      {"file_info", {LT("paths")}, M},
      {"list_outreach", {}, M},
      {"save_outreach", {R("outreach", "Outreach")}, M},
      {"track_message", {I("messageId"), T("campaign"), I("followupDays")}, M},
      {"untrack_thread", {T("threadKey")}, M},
      {"set_outreach_price", {T("threadKey"), OI("price")}, M},
      {"list_followups", {}, M},
      {"get_followup", {I("id")}, M},
      {"edit_followup", {I("id"), T("subject"), T("body"), I("dueAt")}, M},
      {"followup_send_now", {I("id")}, M},
      {"stop_followup", {I("id")}, M},
      {"get_sequence_settings", {}, M},
      {"save_sequence_settings", {R("settings", "Settings")}, M},
      {"outreach_report", {OI("since"), OT("campaign")}, M},
      {"export_report", {T("path"), OI("since"), OT("campaign"), T("periodLabel")}, P},
      {"domain_info", {T("domain"), F("force")}, P},
      {"domains_cached", {LT("domains")}, M},
      {"check_sender_auth", {I("accountId"), F("force")}, P},
      {"sender_auth_cached", {}, M},
      {"team_create", {T("teamName"), T("memberName")}, P},
      {"team_join", {T("code"), T("memberName")}, P},
      {"team_leave", {}, P},
      {"team_current", {}, M},
      {"team_sync_now", {}, P},
      {"team_dashboard_url", {}, P},
      {"check_duplicates", {T("domain"), OT("excludeThread")}, P},
      {"optin_available", {}, P},
      {"submit_optin", {R("form", "OptinForm")}, P},
  };
  return table;
}

// A linear search by exact name; nullptr for a name that is not listed, which Dispatcher::add
// reports as an error.
const CommandSpec* find_command_spec(const std::string& name) {
  for (const auto& c : command_table())
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace tv
