#pragma once
// The registrable-domain rule and the free-mail list.  A prospect's address,
// its web host and the domain-analysis cache meet on the registrable domain;
// the page reduces addresses by the same rule with the same lists (both are
// generated from data/domain_lists.json), so it asks for the keys the back
// end stores.  Constant data and pure functions: safe from any thread.
#include <span>
#include <string>
#include <string_view>

namespace tv {

// The 42 two-label public suffixes, lower case, in their fixed order.
std::span<const std::string_view> two_level_suffixes();

// The 24 free-mail provider domains, each its own registrable domain.
std::span<const std::string_view> free_mail_domains();

// Reduces a host name or an e-mail address (the part after the last "@") to
// its registrable domain, in lower case, after trimming Unicode white space
// and final dots.  Never fails; the result may be empty or hold no dot, and
// each caller decides what that means.
std::string registrable_domain(std::string_view text);

// A host name that addresses may be built from: dot-separated labels of 1
// to 63 bytes, 253 bytes at most, each made of ASCII letters, digits and
// hyphens or, for an international name, Unicode letters, marks and digits
// in valid UTF-8.  Nothing that could end or change the host part of an
// address (white space, "/", "?", "#", "@", ":", "%", control characters)
// passes.
bool is_host_name(std::string_view text);

// Exact, byte-for-byte membership in the free-mail list.
bool is_free_mail_domain(std::string_view domain);

}  // namespace tv
