/*
 * Reads the send request and its tracking record from JSON under strict rules and writes them
 * back. Each reader lists FieldRules that bind a key to an `into` closure, which writes straight
 * into a field of the record being built; read_fields applies those rules to the object. The
 * closures hold references to that local record, so the rule list lives only for the one call. The
 * writers emit every key the readers know, so a written request reads back into an equal record.
 */
#include "send/send_request.h"

#include <functional>

namespace tv {

namespace {

// One field of a record: its key, whether it must be present, and how its
// value is read when it is.
struct FieldRule {
  const char* key;
  bool required;
  std::function<Status(const json&)> read;
};

// Present fields are read in declaration order, so a duplicate or a wrong
// type is reported before a missing key, which can only be known once the
// whole object has been seen.
Status read_fields(const json& v, std::string_view type_name, const std::vector<FieldRule>& rules) {
  if (!v.is_object())
    return failf("invalid type: {}, expected struct {}", describe_json(v), type_name);
  // Only the first missing required key, in declaration order, is kept for the error.
  const char* first_missing = nullptr;
  for (const auto& rule : rules) {
    auto it = v.find(rule.key);
    if (it == v.end()) {
      if (rule.required && !first_missing) first_missing = rule.key;
      continue;
    }
    // A value marked discarded is reported as a duplicate of this key.
    if (it->is_discarded()) return failf("duplicate field `{}`", rule.key);
    TV_TRY(rule.read(*it));
  }
  if (first_missing) return failf("missing field `{}`", first_missing);
  return {};
}

// The closure captures the field by reference; it must not outlive the record it fills. A null
// fails in json_to_i64, unlike the optional overload.
std::function<Status(const json&)> into(int64_t& out) {
  return [&out](const json& j) -> Status {
    TV_ASSIGN(out, json_to_i64(j));
    return {};
  };
}

std::function<Status(const json&)> into(std::optional<int64_t>& out) {
  return [&out](const json& j) -> Status {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    TV_ASSIGN(int64_t v, json_to_i64(j));
    out = v;
    return {};
  };
}

std::function<Status(const json&)> into(std::string& out) {
  return [&out](const json& j) -> Status {
    TV_ASSIGN(out, json_to_string(j));
    return {};
  };
}

std::function<Status(const json&)> into(std::optional<std::string>& out) {
  return [&out](const json& j) -> Status {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    TV_ASSIGN(std::string s, json_to_string(j));
    out = std::move(s);
    return {};
  };
}

std::function<Status(const json&)> into(bool& out) {
  return [&out](const json& j) -> Status {
    TV_ASSIGN(out, json_to_bool(j));
    return {};
  };
}

// The list is replaced only once every element has read as a string; a bad element leaves the
// field as it was.
std::function<Status(const json&)> into(std::vector<std::string>& out) {
  return [&out](const json& j) -> Status {
    if (!j.is_array()) return failf("invalid type: {}, expected a sequence", describe_json(j));
    std::vector<std::string> list;
    list.reserve(j.size());
    for (const auto& e : j) {
      TV_ASSIGN(std::string s, json_to_string(e));
      list.push_back(std::move(s));
    }
    out = std::move(list);
    return {};
  };
}

// A nested Track is read with its own rules, so its errors name the field inside Track.
std::function<Status(const json&)> into(std::optional<Track>& out) {
  return [&out](const json& j) -> Status {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    TV_ASSIGN(Track t, read_track(j));
    out = std::move(t);
    return {};
  };
}

}  // namespace

// auto_followup may be left out and then stays false; followup_days is kept as given, even 0 or
// negative.
Result<Track> read_track(const json& v) {
  Track t;
  TV_TRY(read_fields(v, "Track",
                     {
                         {"campaign", true, into(t.campaign)},
                         {"followup_days", true, into(t.followup_days)},
                         {"contact_name", true, into(t.contact_name)},
                         {"auto_followup", false, into(t.auto_followup)},
                     }));
  return t;
}

// For {"to": 5} the wrong type is reported before the missing account_id, because present keys are
// read first.
Result<SendRequest> send_request_from_json(const json& v) {
  SendRequest r;
  TV_TRY(read_fields(v, "SendRequest",
                     {
                         {"account_id", true, into(r.account_id)},
                         {"to", true, into(r.to)},
                         {"cc", true, into(r.cc)},
                         {"subject", true, into(r.subject)},
                         {"body", true, into(r.body)},
                         {"reply_to_id", false, into(r.reply_to_id)},
                         {"track", false, into(r.track)},
                         {"attachments", false, into(r.attachments)},
                         {"html", false, into(r.html)},
                         {"forward_from", false, into(r.forward_from)},
                     }));
  return r;
}

Result<SendRequest> read_send_request(std::string_view text) {
  TV_ASSIGN(json v, parse_json_strict(text));
  return send_request_from_json(v);
}

ojson track_to_json(const Track& t) {
  ojson o;
  o["campaign"] = t.campaign;
  o["followup_days"] = t.followup_days;
  o["contact_name"] = t.contact_name;
  o["auto_followup"] = t.auto_followup;
  return o;
}

// Every key is written, so the JSON stored with a send can be read back with
// send_request_from_json.
ojson send_request_to_json(const SendRequest& r) {
  ojson o;
  o["account_id"] = r.account_id;
  o["to"] = r.to;
  o["cc"] = r.cc;
  o["subject"] = r.subject;
  o["body"] = r.body;
  o["reply_to_id"] = or_null(r.reply_to_id);
  o["track"] = r.track ? track_to_json(*r.track) : ojson(nullptr);
  o["attachments"] = r.attachments;
  o["html"] = or_null(r.html);
  o["forward_from"] = or_null(r.forward_from);
  return o;
}

}  // namespace tv
