/*
 * Asks DNS questions over HTTPS, in the resolvers' JSON form, and reads the answers the sender
 * check needs. It also holds the fixed provider table and the small tests for SPF, DMARC and DKIM
 * texts. doh_query tries the two resolver URLs in turn and turns the first usable reply into a
 * DnsResult. lookup_txt and lookup_mx_hosts keep the answers of their own type and shape the data.
 * Provider classification, selector lists and record tests are plain functions over strings and
 * kProviders.
 */
#include "intel/dns_lookup.h"

#include <algorithm>
#include <array>

#include "core/encoding.h"
#include "core/json.h"
#include "core/text.h"
#include "core/unicode.h"

namespace tv {

namespace {

// The DNS numbers of the two record types kept from answers; answers of any other type are dropped
// by the lookups.
constexpr int64_t kTypeMx = 15;
constexpr int64_t kTypeTxt = 16;

// A "Status" or "type" member as a signed 64-bit integer; a missing one,
// one that is no integer (0.0 is none) or one out of range gives `dflt`.
int64_t dns_integer(const json& obj, const char* key, int64_t dflt) {
  if (!obj.is_object()) return dflt;
  auto it = obj.find(key);
  if (it == obj.end()) return dflt;
  auto v = json_to_i64(*it);
  return v ? *v : dflt;
}

// The record text of one TXT answer: the quoted pieces joined, a backslash
// keeping the next character literally; unquoted data as it stands.
std::string txt_record_text(std::string_view data) {
  // Data without any quote is returned trimmed as it stands. Otherwise only the text inside quotes
  // is kept, so "\"v=spf1 \" \"-all\"" becomes "v=spf1 -all". Characters between the quoted
  // pieces, and a backslash outside quotes, are dropped.
  const std::string trimmed = trim_white_space(data);
  if (trimmed.find('"') == std::string::npos) return trimmed;
  std::string out;
  bool inside = false, escaped = false;
  for (char c : trimmed) {
    if (escaped) {
      out += c;
      escaped = false;
    } else if (c == '\\' && inside) {
      escaped = true;
    } else if (c == '"') {
      inside = !inside;
    } else if (inside) {
      out += c;
    }
  }
  return out;
}

bool starts_with_lowered(std::string_view text, std::string_view prefix) {
  // Trimming and lower-casing first lets " V=SPF1 -all" count as SPF, so the prefix must be given
  // in lower case.
  return unicode_lower(trim_white_space(text)).starts_with(prefix);
}

constexpr std::array<std::string_view, 15> kDkimSelectors = {
    "default", "mail", "dkim", "k1", "k2", "s1", "s2", "selector1", "selector2",
    "google", "zmail", "email", "smtp", "hostingermail1", "x"};

constexpr std::array<std::string_view, 1> kGoogleSelectors = {"google"};
constexpr std::array<std::string_view, 2> kMicrosoftSelectors = {"selector1", "selector2"};
constexpr std::array<std::string_view, 3> kZohoSelectors = {"zmail", "zoho", "default"};

const std::array<ProviderInfo, 4> kProviders = {{
    {MailProvider::google, "Google Workspace", kGoogleSelectors, "include:_spf.google.com",
     "_spf.google.com",
     "Google Admin → Apps → Google Workspace → Gmail → Authenticate email → Generate new record "
     "(2048-bit), pasang TXT google._domainkey di DNS, lalu klik Start authentication."},
    {MailProvider::microsoft, "Microsoft 365", kMicrosoftSelectors,
     "include:spf.protection.outlook.com", "spf.protection.outlook.com",
     "Microsoft Defender portal → Email & collaboration → Policies → Email authentication "
     "settings → DKIM → pilih domain → Enable, lalu pasang 2 CNAME (selector1/selector2) yang "
     "diminta."},
    {MailProvider::zoho, "Zoho Mail", kZohoSelectors, "include:zoho.com", "zoho",
     "Zoho Mail Admin → Domains → pilih domain → Email Configuration → DKIM → Add selector, "
     "pasang TXT-nya di DNS, lalu Verify."},
    {MailProvider::hosting, "Hosting / server lain", {}, "a mx", std::nullopt,
     "cPanel → Email → Email Deliverability → Manage → install record DKIM yang disarankan "
     "(atau minta ke penyedia hosting)."},
}};

}  // namespace

std::string doh_url(std::string_view base, std::string_view path, std::string_view name,
                    std::string_view type) {
  return fmt::format("{}{}?name={}&type={}", base, path, percent_encode(name, kUnreservedOnlyEncodeSet),
                     percent_encode(type, kUnreservedOnlyEncodeSet));
}

Result<DnsResult> doh_query(const HttpAgent& agent, std::string_view name, std::string_view type) {
  std::string last_error = "tidak ada respons";
  const std::array<std::string, 2> urls = {doh_url(kFirstResolver, "/dns-query", name, type),
                                           doh_url(kSecondResolver, "/resolve", name, type)};
  for (const auto& url : urls) {
    HttpRequest get;
    get.url = url;
    get.headers = {{"Accept", "application/dns-json"}};
    get.max_body = kDnsBodyLimit;
    // A resolver that sends the question on keeps to https and to public
    // addresses: the name asked about is anyone's to choose.
    get.https_only = true;
    get.public_addresses_only = true;
    auto resp = agent.send(get);
    if (!resp) {
      last_error = resp.error();
      continue;
    }
    // A body that is not strict JSON moves on to the next resolver without changing last_error.
    auto body = parse_json_strict(resp->body);
    if (!body) continue;
    // A reply without a usable Status counts as 2, so it too moves on. Status 3 (no such name) is
    // accepted as an answer with no records.
    const int64_t status = dns_integer(*body, "Status", 2);
    if (status != 0 && status != 3) {
      last_error = fmt::format("DNS status {}", status);
      continue;
    }
    DnsResult out;
    out.status = status;
    auto answers = body->find("Answer");
    if (answers != body->end() && answers->is_array()) {
      // An answer without an integer type or a string data member is skipped alone, and the rest
      // of the reply is still used.
      for (const auto& a : *answers) {
        if (!a.is_object()) continue;
        auto t = a.find("type");
        auto d = a.find("data");
        if (t == a.end() || d == a.end() || !d->is_string()) continue;
        auto tv = json_to_i64(*t);
        if (!tv) continue;
        out.answers.push_back({*tv, d->get<std::string>()});
      }
    }
    return out;
  }
  return failf("DNS tidak bisa dicek ({})", last_error);
}

Result<std::vector<std::string>> lookup_txt(const HttpAgent& agent, std::string_view name) {
  TV_ASSIGN(DnsResult r, doh_query(agent, name, "TXT"));
  std::vector<std::string> texts;
  // A name that does not exist gives an empty list, not an error, the same as a name with no TXT
  // records.
  if (r.status == 3) return texts;
  for (const auto& a : r.answers)
    if (a.type == kTypeTxt) texts.push_back(txt_record_text(a.data));
  return texts;
}

std::vector<std::string> lookup_mx_hosts(const HttpAgent& agent, std::string_view domain) {
  std::vector<std::string> hosts;
  // A failed query gives an empty list, the same as a domain with no MX answers.
  auto r = doh_query(agent, domain, "MX");
  if (!r) return hosts;
  for (const auto& a : r->answers) {
    if (a.type != kTypeMx) continue;
    // MX data reads "preference host", so the host is the last word: "10 mx.example.com." gives
    // "mx.example.com". Data with no words gives an empty host, which is still added.
    auto words = split_white_space(a.data);
    std::string host = words.empty() ? std::string() : words.back();
    while (!host.empty() && host.back() == '.') host.pop_back();
    hosts.push_back(unicode_lower(host));
  }
  return hosts;
}

const ProviderInfo& provider_info(MailProvider p) {
  // Every MailProvider value has an entry; only a value outside the enum's list reaches the
  // fallback to the last entry.
  for (const auto& info : kProviders)
    if (info.value == p) return info;
  return kProviders.back();
}

std::optional<MailProvider> classify_mail_provider(std::string_view host) {
  const std::string h = unicode_lower(host);
  auto any_of = [&](std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](std::string_view p) { return h.find(p) != std::string::npos; });
  };
  // The tests look for substrings of the lower-cased host and run in this order.
  // "ASPMX.L.GOOGLE.COM" gives Google, and "mx.zoho.eu" gives Zoho through "zoho.".
  if (any_of({"google.com", "gmail.com", "googlemail.com"})) return MailProvider::google;
  if (any_of({"office365.com", "outlook.com", "protection.outlook"}))
    return MailProvider::microsoft;
  if (any_of({"zoho."})) return MailProvider::zoho;
  return std::nullopt;
}

std::span<const std::string_view> dkim_selectors() { return kDkimSelectors; }

std::vector<std::string> dkim_probe_list(MailProvider p) {
  std::vector<std::string> list;
  // Keeps first-seen order and skips repeats. Zoho gives zmail, zoho and default, then mail, dkim,
  // k1 and the rest: 16 names. Google and Microsoft give the 15 common names, with their own moved
  // first.
  auto add = [&](std::string_view s) {
    if (std::find(list.begin(), list.end(), s) == list.end()) list.emplace_back(s);
  };
  for (auto s : provider_info(p).own_selectors) add(s);
  for (auto s : kDkimSelectors) add(s);
  return list;
}

bool is_spf_record(std::string_view text) { return starts_with_lowered(text, "v=spf1"); }
bool is_dmarc_record(std::string_view text) { return starts_with_lowered(text, "v=dmarc1"); }

std::vector<RecordTag> record_tags(std::string_view record) {
  std::vector<RecordTag> tags;
  size_t start = 0;
  // The test uses <= so that the piece after the last ";" is read even when empty: "v=DKIM1; p="
  // gives tags v and p, with p's value empty.
  while (start <= record.size()) {
    size_t end = record.find(';', start);
    if (end == std::string_view::npos) end = record.size();
    const std::string_view tag = record.substr(start, end - start);
    if (size_t eq = tag.find('='); eq != std::string_view::npos)
      tags.push_back({trim_white_space(tag.substr(0, eq)), trim_white_space(tag.substr(eq + 1))});
    start = end + 1;
  }
  return tags;
}

bool inspect_dkim_record(std::string_view text) {
  // The text is lower-cased and its ASCII spaces removed before any test, so "P = abc" reads as
  // tag p. The key is only tested for being non-empty, so its case does not matter.
  std::string t = unicode_lower(text);
  std::erase(t, ' ');
  // A text with none of these markers fails at once. One that has a marker still needs a non-empty
  // p, so "v=DKIM1; p=" gives false.
  if (t.find("v=dkim1") == std::string::npos && t.find("k=rsa") == std::string::npos &&
      t.find("k=ed25519") == std::string::npos && t.find("p=") == std::string::npos)
    return false;
  const auto tags = record_tags(t);
  return std::any_of(tags.begin(), tags.end(),
                     [](const RecordTag& tag) { return tag.name == "p" && !tag.value.empty(); });
}

std::optional<DkimFind> first_dkim_record(const std::string& selector,
                                          const Result<std::vector<std::string>>& lookup) {
  if (!lookup) return std::nullopt;
  for (const auto& text : *lookup)
    if (!trim_white_space(text).empty()) return DkimFind{selector, text};
  return std::nullopt;
}

Item make_auth_item(std::string status, std::string summary, std::optional<std::string> record,
                    std::optional<std::string> fix) {
  // The parameters put summary before record, while Item declares record before summary; the
  // braces follow Item's order.
  return Item{std::move(status), std::move(record), std::move(summary), std::move(fix)};
}

}  // namespace tv
