/*
 * Converts the sender-check records to and from their one JSON form. The writers build each object
 * key by key, and or_null turns an absent optional into null. The readers first require an object,
 * then open a RecordReader over the listed keys and read each field through a typed accessor,
 * stopping at the first error through TV_ASSIGN. The check reader calls the item reader for its
 * three nested verdicts, so an error in one verdict ends the whole read.
 */
#include "intel/auth_records.h"

namespace tv {

ojson auth_item_to_json(const Item& item) {
  ojson o = ojson::object();
  o["status"] = item.status;
  o["record"] = or_null(item.record);
  o["summary"] = item.summary;
  o["fix"] = or_null(item.fix);
  return o;
}

ojson auth_check_to_json(const AuthCheck& c) {
  ojson o = ojson::object();
  o["email"] = c.email;
  o["domain"] = c.domain;
  o["free_mail"] = c.free_mail;
  o["provider"] = c.provider;
  o["checked_at"] = c.checked_at;
  o["spf"] = auth_item_to_json(c.spf);
  o["dkim"] = auth_item_to_json(c.dkim);
  o["dmarc"] = auth_item_to_json(c.dmarc);
  o["overall"] = c.overall;
  o["error"] = or_null(c.error);
  return o;
}

Result<Item> auth_item_from_json(const json& v) {
  if (!v.is_object()) return failf("invalid type: {}, expected struct Item", describe_json(v));
  TV_ASSIGN(auto r, RecordReader::open(v, "Item", {"status", "record", "summary", "fix"}));
  Item item;
  TV_ASSIGN(item.status, r.str("status"));
  TV_ASSIGN(item.record, r.opt_str("record"));
  TV_ASSIGN(item.summary, r.str("summary"));
  TV_ASSIGN(item.fix, r.opt_str("fix"));
  return item;
}

Result<AuthCheck> auth_check_from_json(const json& v) {
  if (!v.is_object()) return failf("invalid type: {}, expected struct AuthCheck", describe_json(v));
  TV_ASSIGN(auto r, RecordReader::open(v, "AuthCheck",
                                       {"email", "domain", "free_mail", "provider", "checked_at",
                                        "spf", "dkim", "dmarc", "overall", "error"}));
  AuthCheck c;
  TV_ASSIGN(c.email, r.str("email"));
  TV_ASSIGN(c.domain, r.str("domain"));
  TV_ASSIGN(c.free_mail, r.flag("free_mail"));
  TV_ASSIGN(c.provider, r.str("provider"));
  TV_ASSIGN(c.checked_at, r.i64("checked_at"));
  // The three verdicts are read as raw JSON, so a missing one gets its own message naming the key,
  // while one of the wrong form fails inside auth_item_from_json.
  for (auto [key, item] : {std::pair{"spf", &c.spf}, {"dkim", &c.dkim}, {"dmarc", &c.dmarc}}) {
    TV_ASSIGN(const json* raw, r.raw(key));
    if (!raw) return failf("missing field `{}`", key);
    TV_ASSIGN(*item, auth_item_from_json(*raw));
  }
  TV_ASSIGN(c.overall, r.str("overall"));
  TV_ASSIGN(c.error, r.opt_str("error"));
  return c;
}

}  // namespace tv
