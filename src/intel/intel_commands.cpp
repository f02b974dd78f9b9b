/*
 * Registers the intel layer's six commands with the dispatcher in one add_all call. Each command
 * is a lambda that takes its named arguments from Args, calls the command body and turns the
 * result into JSON.
 */
#include "intel/intel_commands.h"

#include "intel/domain.h"
#include "intel/report_commands.h"
#include "intel/sender_commands.h"

namespace tv {

Status register_intel_commands(Dispatcher& d) {
  return d.add_all({
      {"outreach_report",
       [](AppState& st, const Args& a) {
         return outreach_report(st, a.opt_i64("since"), a.opt_str("campaign"));
       }},
      {"export_report",
       [](AppState& st, const Args& a) -> Result<ojson> {
         TV_ASSIGN(std::string written,
                   export_report(st, a.str("path"), a.opt_i64("since"), a.opt_str("campaign"),
                                 a.str("periodLabel")));
         // The string that export_report returns is sent back as a bare JSON string.
         return ojson(std::move(written));
       }},

      {"domain_info",
       [](AppState& st, const Args& a) -> Result<ojson> {
         TV_ASSIGN(DomainInfo info, domain_info(st, a.str("domain"), a.flag("force")));
         return domain_info_to_json(info);
       }},
      {"domains_cached",
       [](AppState& st, const Args& a) -> Result<ojson> {
         // A domain without a cached record adds nothing, so the array can be shorter than the
         // input, and its positions need not line up with it.
         TV_ASSIGN(auto list, domains_cached(st, a.str_list("domains")));
         ojson arr = ojson::array();
         for (const auto& info : list) arr.push_back(domain_info_to_json(info));
         return arr;
       }},

      {"check_sender_auth",
       [](AppState& st, const Args& a) -> Result<ojson> {
         TV_ASSIGN(AuthCheck c, check_sender_auth(st, a.i64("accountId"), a.flag("force")));
         return auth_check_to_json(c);
       }},
      {"sender_auth_cached",
       [](AppState& st, const Args&) -> Result<ojson> {
         TV_ASSIGN(auto list, sender_auth_cached(st));
         ojson arr = ojson::array();
         for (const auto& c : list) arr.push_back(auth_check_to_json(c));
         return arr;
       }},
  });
}

}  // namespace tv
