#pragma once
// The records of the sender check: one verdict (`Item`) and the check of one
// address (`AuthCheck`), with the one JSON form that the command returns and
// the cache stores.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace tv {

struct Item {
  std::string status;  // "ok", "warn", "bad" or "unknown"
  std::optional<std::string> record;
  std::string summary;
  std::optional<std::string> fix;

  bool operator==(const Item&) const = default;
};

struct AuthCheck {
  std::string email;
  std::string domain;
  bool free_mail = false;
  std::string provider;
  int64_t checked_at = 0;
  Item spf;
  Item dkim;
  Item dmarc;
  std::string overall;
  std::optional<std::string> error;

  bool operator==(const AuthCheck&) const = default;
};

// Every key in its fixed order; an absent value is written as null.
ojson auth_item_to_json(const Item& item);
ojson auth_check_to_json(const AuthCheck& check);

// Keys not listed are ignored; a missing required key, a key given twice or
// a value of the wrong type makes the text unreadable.
Result<Item> auth_item_from_json(const json& v);
Result<AuthCheck> auth_check_from_json(const json& v);

}  // namespace tv
