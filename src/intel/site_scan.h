#pragma once
// The site scan of a prospect's domain: much as a person would, it opens
// the home page, reads the title and the publishing platform, looks among
// the links for a page that invites guest articles or advertising and for
// a contact page, collects contact addresses, and reads the feed and
// sitemaps for the site's activity.
//
// The scan never fails as a whole; what it cannot learn stays empty.  Its
// requests reach public addresses only, read at most the page limit each,
// are few and fixed in number, and none starts once the scan's budget is
// spent.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_agent.h"
#include "intel/site_page.h"
#include "intel/site_scan_types.h"

namespace tv {

// `domain` is the registrable domain in lower case.
SiteScan scan_site(const HttpAgent& agent, const std::string& domain,
                   std::chrono::milliseconds budget = kSiteScanBudget);

// The contact addresses of a page, in lower case, in page order, without
// assets, sample and no-reply addresses, each once.
std::vector<std::string> extract_contact_emails(std::string_view html);

// One link of a page: its absolute address and its text.
struct PageLink {
  std::string url;
  std::string text;
};
// One match of the anchor pattern (groups 1: target, 2: inner HTML) as a
// link of the page at `page_url`, or nothing when the target is no web
// address.
std::optional<PageLink> anchor_link(std::string_view page_url, const MatchGroups& anchor);

// The platform the page was made with, by its fingerprints.
std::optional<std::string> detect_platform(std::string_view page);
// The title of the page, at most 120 characters.
std::optional<std::string> page_title(std::string_view page);

}  // namespace tv
