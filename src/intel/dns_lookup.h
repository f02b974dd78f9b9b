#pragma once
// DNS for the sender check, asked of two public DNS-over-HTTPS resolvers
// that answer in JSON (never the system's resolver), and the mail-provider
// knowledge of the check: the four sending set-ups, how a host name tells
// which one serves an account, and the DKIM selectors worth probing.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "intel/auth_records.h"
#include "platform/http_agent.h"

namespace tv {

// Base addresses of the two resolvers, asked in this order: the first
// answers under "/dns-query", the second under "/resolve".
inline constexpr std::string_view kFirstResolver = "https://cloudflare-dns.com";
inline constexpr std::string_view kSecondResolver = "https://dns.google";

// A resolver answer is small; a longer body is refused while it arrives.
inline constexpr size_t kDnsBodyLimit = 256 * 1024;

struct DnsAnswer {
  int64_t type = 0;  // 15 MX, 16 TXT
  std::string data;  // presentation form
};

struct DnsResult {
  std::vector<DnsAnswer> answers;
  int64_t status = 0;  // 0 (no error) or 3 (no such name)
};

// One question, to the first resolver and, when that gives no usable
// answer, to the second.  Error: "DNS tidak bisa dicek (" + last error + ")".
Result<DnsResult> doh_query(const HttpAgent& agent, std::string_view name, std::string_view type);
// The TXT record texts at the name (empty for a name that does not exist).
Result<std::vector<std::string>> lookup_txt(const HttpAgent& agent, std::string_view name);
// The MX hosts of the domain, lower case without the trailing dot; empty
// when the lookup fails.
std::vector<std::string> lookup_mx_hosts(const HttpAgent& agent, std::string_view domain);

// A request address of one resolver: base + path + "?name=" + name +
// "&type=" + type, both percent-encoded as query values.
std::string doh_url(std::string_view base, std::string_view path, std::string_view name,
                    std::string_view type);

enum class MailProvider { google, microsoft, zoho, hosting };

struct ProviderInfo {
  MailProvider value;
  std::string_view display_name;
  std::span<const std::string_view> own_selectors;
  std::string_view spf_suggestion;  // the SPF term the advice asks for
  std::optional<std::string_view> spf_match;  // none: the include test is skipped
  std::string_view dkim_setup;
};

const ProviderInfo& provider_info(MailProvider p);
// Google, Microsoft or Zoho when the host names one of their mail services;
// never Hosting, which the check chooses when nothing matched.
std::optional<MailProvider> classify_mail_provider(std::string_view host);

// The 15 common DKIM selectors, in order.
std::span<const std::string_view> dkim_selectors();
// The provider's own selectors, then the common ones not yet listed.
std::vector<std::string> dkim_probe_list(MailProvider p);

// The tags of a DKIM or DMARC record: the pieces between ";", each split at
// its first "=" (a piece without one is skipped), name and value trimmed.
struct RecordTag {
  std::string name;
  std::string value;
};
std::vector<RecordTag> record_tags(std::string_view record);

bool is_spf_record(std::string_view text);
bool is_dmarc_record(std::string_view text);
// True when the text holds a DKIM public key (a non-empty "p=" tag).
bool inspect_dkim_record(std::string_view text);

struct DkimFind {
  std::string selector;
  std::string record;  // as found, untrimmed
};
// The first non-blank TXT text of a selector's lookup; none when the lookup
// failed or found none.
std::optional<DkimFind> first_dkim_record(const std::string& selector,
                                          const Result<std::vector<std::string>>& lookup);

Item make_auth_item(std::string status, std::string summary, std::optional<std::string> record,
                    std::optional<std::string> fix);

}  // namespace tv
