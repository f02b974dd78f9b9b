#include "mail/attachment_list.h"

#include <optional>

namespace tv {

namespace {

std::optional<uint64_t> read_size(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

AttachmentInfo read_element(const json& v) {
  const AttachmentInfo unreadable{"lampiran", 0};
  if (v.is_string()) return {v.get<std::string>(), 0};
  const json* name = nullptr;
  const json* size = nullptr;
  if (v.is_object()) {
    // A key given twice carries the parser's "discarded" marker and fails
    // the type checks below.
    auto n = v.find("name");
    auto s = v.find("size");
    if (n == v.end() || s == v.end()) return unreadable;
    name = &*n;
    size = &*s;
  } else if (v.is_array() && v.size() == 2) {
    name = &v[0];
    size = &v[1];
  } else {
    return unreadable;
  }
  auto sz = read_size(*size);
  if (!name->is_string() || !sz) return unreadable;
  return {name->get<std::string>(), *sz};
}

}  // namespace

ojson attachment_list_to_json(const std::vector<AttachmentInfo>& list) {
  ojson arr = ojson::array();
  for (const auto& a : list) {
    ojson o = ojson::object();
    o["name"] = a.name;
    o["size"] = a.size;
    arr.push_back(std::move(o));
  }
  return arr;
}

std::string write_attachment_list(const std::vector<AttachmentInfo>& list) {
  if (list.empty()) return "[]";
  try {
    return dump_json(attachment_list_to_json(list));
  } catch (...) {
    return "[]";
  }
}

std::vector<AttachmentInfo> read_attachment_list(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<AttachmentInfo> out;
  out.reserve(parsed->size());
  for (const auto& el : *parsed) out.push_back(read_element(el));
  return out;
}

}  // namespace tv
