#pragma once
// JSON helpers shared by every subsystem: a strict parser that marks keys
// given twice, answer writing that replaces invalid UTF-8, and readers for
// the typed fields of records and command arguments.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace tv {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused: the parse stops
// where the limit is passed, so a deep text costs neither memory nor time.
inline constexpr size_t kMaxJsonDepth = 64;

// Parses text; a key that occurs twice in one object is kept with a
// "discarded" value so readers can refuse it ("duplicate field `k`").
Result<json> parse_json_strict(std::string_view text);
// Compact UTF-8 output; invalid UTF-8 in strings is replaced by U+FFFD.
std::string dump_json(const json& v);
std::string dump_json(const ojson& v);

// A value, or null when there is none: the answers' optional fields.
template <class J = ojson, class T>
J or_null(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

// Describes a JSON value for a type-fault message, e.g. "string \"x\"".
std::string describe_json(const json& v);

// Scalar readers.  `what` names the expected type in the fault text.
Result<int64_t> json_to_i64(const json& v);
Result<uint64_t> json_to_nonneg(const json& v);
Result<std::string> json_to_string(const json& v);
Result<bool> json_to_bool(const json& v);

// Reads the fields of one record (a JSON object, or an array of the field
// values in declaration order).  Absent fields, fields given twice and wrong
// types are refused with the reader's own descriptions.
class RecordReader {
 public:
  // `fields`: the record's field names in declaration order.
  static Result<RecordReader> open(const json& v, std::string_view type_name,
                                   std::vector<std::string> fields);

  bool has(const std::string& key) const;  // present and not null
  Result<int64_t> i64(const std::string& key) const;
  Result<int64_t> i64_or(const std::string& key, int64_t dflt) const;
  Result<std::optional<int64_t>> opt_i64(const std::string& key) const;
  Result<uint64_t> u64_max(const std::string& key, uint64_t max) const;
  Result<uint64_t> u64_max_or(const std::string& key, uint64_t max, uint64_t dflt) const;
  Result<std::string> str(const std::string& key) const;
  Result<std::string> str_or(const std::string& key, std::string dflt) const;
  Result<std::optional<std::string>> opt_str(const std::string& key) const;
  Result<bool> flag(const std::string& key) const;
  Result<bool> flag_or(const std::string& key, bool dflt) const;
  Result<std::vector<std::string>> str_list(const std::string& key) const;
  // The raw value of a field (after the duplicate check); nullptr when absent.
  Result<const json*> raw(const std::string& key) const;

 private:
  RecordReader(json obj, std::string type) : obj_(std::move(obj)), type_(std::move(type)) {}
  Result<const json*> field(const std::string& key, bool required) const;
  json obj_;
  std::string type_;
};

}  // namespace tv
