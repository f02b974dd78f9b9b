#include "intel/domain_lookups.h"

#include <array>
#include <ctime>

#include "core/json.h"
#include "core/text.h"
#include "intel/date_text.h"
#include "intel/dns_lookup.h"
#include "mail/domain_rules.h"

namespace tv {

namespace {

constexpr int64_t kMxType = 15;

// The body of a GET as JSON; none on any failure.  Both services answer
// over https and send lookups on to other servers (RDAP to the registry's
// own), which the domain being looked up may have a say in: every step
// stays on https and on public addresses.
std::optional<json> get_json(const HttpAgent& agent, std::string url,
                             std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.max_body = kLookupBodyLimit;
  req.https_only = true;
  req.public_addresses_only = true;
  auto resp = agent.send(req);
  if (!resp) return std::nullopt;
  auto body = parse_json_strict(resp->body);
  if (!body) return std::nullopt;
  return std::move(*body);
}

std::optional<int64_t> rdap_registration(const HttpAgent& agent, const std::string& domain) {
  auto body = get_json(agent, fmt::format("{}/domain/{}", kRdapBase, percent_encode_component(domain)),
                       {{"Accept", "application/rdap+json, application/json"}});
  if (!body || !body->is_object()) return std::nullopt;
  auto events = body->find("events");
  if (events == body->end() || !events->is_array()) return std::nullopt;
  for (const auto& e : *events) {
    if (!e.is_object()) continue;
    auto action = e.find("eventAction");
    if (action == e.end() || !action->is_string() || action->get_ref<const std::string&>() != "registration")
      continue;
    // The first registration event decides, readable or not.
    auto date = e.find("eventDate");
    if (date == e.end() || !date->is_string()) return std::nullopt;
    return parse_date_text(date->get_ref<const std::string&>());
  }
  return std::nullopt;
}

std::optional<int64_t> first_capture(const HttpAgent& agent, const std::string& domain) {
  auto body = get_json(agent,
                       fmt::format("{}/cdx/search/cdx?url={}&limit=1&output=json&fl=timestamp",
                                   kArchiveBase, percent_encode_component(domain)),
                       {});
  // The first row names the columns; the second is the first capture.
  if (!body || !body->is_array() || body->size() < 2) return std::nullopt;
  const json& row = (*body)[1];
  if (!row.is_array() || row.empty() || !row[0].is_string()) return std::nullopt;
  return parse_capture_stamp(row[0].get_ref<const std::string&>());
}

}  // namespace

std::optional<bool> check_mx(const HttpAgent& agent, const std::string& domain) {
  if (!is_host_name(domain)) return std::nullopt;
  auto r = doh_query(agent, domain, "MX");
  if (!r) return std::nullopt;
  if (r->status == 3) return false;
  for (const auto& a : r->answers)
    if (a.type == kMxType) return true;
  return false;
}

std::optional<DomainAge> lookup_domain_age(const HttpAgent& agent, const std::string& domain) {
  if (!is_host_name(domain)) return std::nullopt;
  if (auto t = rdap_registration(agent, domain)) return DomainAge{*t, "rdap"};
  if (auto t = first_capture(agent, domain)) return DomainAge{*t, "wayback"};
  return std::nullopt;
}

}  // namespace tv
