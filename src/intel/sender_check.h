#pragma once
// The sender check: the SPF record, the DKIM keys and the DMARC policy of
// the domain an account sends from, each judged with a status, a summary
// for the user, the record found and, where something is to be done, a fix
// to copy into DNS.
#include <cstdint>
#include <string>

#include "core/result.h"
#include "intel/auth_records.h"

namespace tv {

// Checks the domain of `email` (the account's address as stored), with the
// provider told by `smtp_host` or else by the domain's MX hosts.  Blocks for
// the DNS lookups, which run in parallel on the background group; uses no
// database.  A lookup that cannot be made becomes an "unknown" verdict.
AuthCheck check_sender_domain(const std::string& email, const std::string& smtp_host, int64_t now);

}  // namespace tv
