#pragma once
// Two lookups of the domain analysis made through public services: whether
// the domain has a mail exchanger (asked of the two DNS-over-HTTPS
// resolvers) and when it was registered (the registration data service,
// else the web archive's first capture).  Also the tolerant date reader
// that the registration lookup and the site's feeds and sitemaps share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_agent.h"

namespace tv {

inline constexpr std::string_view kRdapBase = "https://rdap.org";
inline constexpr std::string_view kArchiveBase = "https://web.archive.org";
// Both answers are small JSON documents.
inline constexpr size_t kLookupBodyLimit = 1024 * 1024;

struct DomainAge {
  int64_t registered_at = 0;  // Unix seconds
  std::string source;         // "rdap" or "wayback"
  bool operator==(const DomainAge&) const = default;
};

// True: the domain publishes an MX record; false: it has none or does not
// exist; none: neither resolver gave a usable answer (or the domain is no
// host name).  At most two requests.
std::optional<bool> check_mx(const HttpAgent& agent, const std::string& domain);

// The registration time from RDAP, else the first capture of the web
// archive; none when neither tells (or the domain is no host name).  At most
// two requests.
std::optional<DomainAge> lookup_domain_age(const HttpAgent& agent, const std::string& domain);

}  // namespace tv
