#pragma once
// Templates: named, reusable subject and body texts. The placeholders
// "{nama}", "{domain}" and "{email}" are stored as plain text; the compose
// dialog and the follow-up composer fill them in.
#include <cstdint>
#include <optional>
#include <string>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"

namespace tv {

struct Template {
  int64_t id = 0;  // 0 or less: not stored yet
  std::string name;
  std::string subject;
  std::string body;
};

// All four keys required; other keys ignored.
Result<Template> template_from_json(const json& v);
ojson template_to_json(const Template& t);

// The caller holds the database lock for these two.
Result<int64_t> insert_template(Conn& c, const Template& t);
// The body of the template with this id; none when there is no such row.
Result<std::optional<std::string>> read_template_body(Conn& c, int64_t id);

Result<ojson> list_templates(Db& db);
Result<int64_t> save_template(Db& db, const Template& t);
Status delete_template(Db& db, int64_t id);

}  // namespace tv
