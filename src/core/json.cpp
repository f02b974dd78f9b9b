/*
 * Implements the shared JSON helpers: a strict parser, compact output, scalar converters and the
 * record reader built on them. parse_json_strict drives the library's parser with a callback that
 * keeps one frame of seen keys per open object, marks a repeated key's value as discarded when its
 * object closes, and aborts once nesting passes kMaxJsonDepth. The json_to_* converters check the
 * stored number type and range and word their faults through describe_json. RecordReader::open
 * turns an object or a positional array into one object, and each typed getter goes through
 * field(), which reports missing and duplicate keys before the converter runs.
 */
#include "core/json.h"

#include <limits>
#include <set>

namespace tv {

Result<json> parse_json_strict(std::string_view text) {
  // Thrown from the callback to end the parse at the first container that
  // opens too deep, before any of its content is read.
  struct TooDeep {};
  // One set of seen keys per open object; keys seen twice are remembered and
  // their value replaced by a discarded marker when the object closes, so the
  // record readers can refuse them by name.
  struct Frame {
    std::set<std::string> seen;
    std::set<std::string> dups;
  };
  std::vector<Frame> frames;
  // `depth` counts the containers already open when a container starts. Returning true keeps every
  // value, so this callback only marks or aborts and never filters.
  json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) -> bool {
    switch (ev) {
      case json::parse_event_t::object_start:
        if (depth >= static_cast<int>(kMaxJsonDepth)) throw TooDeep{};
        frames.emplace_back();
        break;
      case json::parse_event_t::array_start:
        if (depth >= static_cast<int>(kMaxJsonDepth)) throw TooDeep{};
        break;
      // At a key event `parsed` holds the key string. A second insert of the same key fails, which
      // records the key as a duplicate.
      case json::parse_event_t::key:
        if (!frames.empty()) {
          const auto& k = parsed.get_ref<const std::string&>();
          if (!frames.back().seen.insert(k).second) frames.back().dups.insert(k);
        }
        break;
      // `parsed` is the finished object here, so the callback can still edit it. Only the
      // duplicate's final value is replaced, because the later occurrence has already overwritten
      // the earlier one.
      case json::parse_event_t::object_end:
        if (!frames.empty()) {
          if (parsed.is_object())
            for (const auto& k : frames.back().dups) parsed[k] = json(json::value_t::discarded);
          frames.pop_back();
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    // With allow_exceptions set, syntax faults arrive as json::exception. TooDeep unwinds straight
    // through the parser from the callback.
    return json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true);
  } catch (const json::exception& e) {
    return fail(e.what());
  } catch (const TooDeep&) {
    return failf("nested deeper than {} levels", kMaxJsonDepth);
  }
}

std::string dump_json(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string dump_json(const ojson& v) { return v.dump(-1, ' ', false, ojson::error_handler_t::replace); }

std::string describe_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string {}", dump_json(v));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

Result<int64_t> json_to_i64(const json& v) {
  // is_number_integer is also true for unsigned values, so those are excluded here and
  // range-checked below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // For example, 9223372036854775808 is stored unsigned, lies above INT64_MAX and is refused.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(u);
    return failf("invalid value: integer `{}`, expected i64", u);
  }
  return failf("invalid type: {}, expected i64", describe_json(v));
}

Result<uint64_t> json_to_nonneg(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // Negative numbers are stored as signed integers, so -1 reaches this branch and is refused as
  // "expected usize".
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
    return failf("invalid value: integer `{}`, expected usize", i);
  }
  return failf("invalid type: {}, expected usize", describe_json(v));
}

Result<std::string> json_to_string(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return failf("invalid type: {}, expected a string", describe_json(v));
}

Result<bool> json_to_bool(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return failf("invalid type: {}, expected a boolean", describe_json(v));
}

Result<RecordReader> RecordReader::open(const json& v, std::string_view type_name,
                                        std::vector<std::string> fields) {
  std::string tn(type_name);
  if (v.is_object()) return RecordReader(v, tn);
  // Positional form: the elements take the field names in order. With fields {a,b,c}, [1,2]
  // becomes {"a":1,"b":2}, so a required c then fails as a missing field. An array longer than the
  // field list is refused.
  if (v.is_array()) {
    if (v.size() > fields.size())
      return failf("invalid length {}, expected struct {} with {} elements", v.size(), tn,
                   fields.size());
    json obj = json::object();
    for (size_t i = 0; i < v.size(); ++i) obj[fields[i]] = v[i];
    return RecordReader(std::move(obj), tn);
  }
  return failf("invalid type: {}, expected struct {}", describe_json(v), tn);
}

// An absent optional field succeeds with nullptr. A discarded value is the mark parse_json_strict
// leaves on a key given twice.
Result<const json*> RecordReader::field(const std::string& key, bool required) const {
  auto it = obj_.find(key);
  if (it == obj_.end()) {
    if (required) return failf("missing field `{}`", key);
    return static_cast<const json*>(nullptr);
  }
  if (it->is_discarded()) return failf("duplicate field `{}`", key);
  return &*it;
}

// A discarded (duplicated) value is not null, so it counts as present here; the getters refuse it
// later.
bool RecordReader::has(const std::string& key) const {
  auto it = obj_.find(key);
  return it != obj_.end() && !it->is_null();
}

Result<const json*> RecordReader::raw(const std::string& key) const { return field(key, false); }

Result<int64_t> RecordReader::i64(const std::string& key) const {
  TV_ASSIGN(const json* f, field(key, true));
  return json_to_i64(*f);
}

// The default applies only when the key is absent. A present null still reaches json_to_i64 and is
// refused as a type fault.
Result<int64_t> RecordReader::i64_or(const std::string& key, int64_t dflt) const {
  TV_ASSIGN(const json* f, field(key, false));
  if (!f) return dflt;
  return json_to_i64(*f);
}

// Here both absence and an explicit null give an empty optional.
Result<std::optional<int64_t>> RecordReader::opt_i64(const std::string& key) const {
  TV_ASSIGN(const json* f, field(key, false));
  if (!f || f->is_null()) return std::optional<int64_t>();
  TV_ASSIGN(int64_t v, json_to_i64(*f));
  return std::optional<int64_t>(v);
}

Result<uint64_t> RecordReader::u64_max(const std::string& key, uint64_t max) const {
  TV_ASSIGN(const json* f, field(key, true));
  TV_ASSIGN(uint64_t v, json_to_nonneg(*f));
  // The limit is checked after the sign check: with max 100, a value of 150 is refused and -1 is
  // refused earlier as a negative value.
  if (v > max) return failf("invalid value: integer `{}`, expected at most {}", v, max);
  return v;
}

Result<uint64_t> RecordReader::u64_max_or(const std::string& key, uint64_t max,
                                          uint64_t dflt) const {
  TV_ASSIGN(const json* f, field(key, false));
  if (!f) return dflt;
  TV_ASSIGN(uint64_t v, json_to_nonneg(*f));
  if (v > max) return failf("invalid value: integer `{}`, expected at most {}", v, max);
  return v;
}

Result<std::string> RecordReader::str(const std::string& key) const {
  TV_ASSIGN(const json* f, field(key, true));
  return json_to_string(*f);
}

Result<std::string> RecordReader::str_or(const std::string& key, std::string dflt) const {
  TV_ASSIGN(const json* f, field(key, false));
  if (!f) return dflt;
  return json_to_string(*f);
}

Result<std::optional<std::string>> RecordReader::opt_str(const std::string& key) const {
  TV_ASSIGN(const json* f, field(key, false));
  if (!f || f->is_null()) return std::optional<std::string>();
  TV_ASSIGN(std::string v, json_to_string(*f));
  return std::optional<std::string>(std::move(v));
}

Result<bool> RecordReader::flag(const std::string& key) const {
  TV_ASSIGN(const json* f, field(key, true));
  return json_to_bool(*f);
}

Result<bool> RecordReader::flag_or(const std::string& key, bool dflt) const {
  TV_ASSIGN(const json* f, field(key, false));
  if (!f) return dflt;
  return json_to_bool(*f);
}

// The first element that is not a string ends the read with that element's type in the fault text.
static Result<std::vector<std::string>> to_str_list(const json& v) {
  if (!v.is_array()) return failf("invalid type: {}, expected a sequence", describe_json(v));
  std::vector<std::string> out;
  for (const auto& e : v) {
    TV_ASSIGN(std::string s, json_to_string(e));
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<std::string>> RecordReader::str_list(const std::string& key) const {
  TV_ASSIGN(const json* f, field(key, true));
  return to_str_list(*f);
}

}  // namespace tv
