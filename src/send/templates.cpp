/*
 * Converts templates between JSON records and rows of the templates table, and inserts, reads,
 * lists, saves and deletes them. Functions taking a Conn run under a lock the caller already
 * holds; those taking a Db take the lock themselves, so save_template can call insert_template
 * inside its own lock.
 */
#include "send/templates.h"

#include "core/unicode.h"

namespace tv {

Result<Template> template_from_json(const json& v) {
  // Fails unless all four keys are present, with the id read as an integer and the other three as
  // strings.
  TV_ASSIGN(RecordReader r, RecordReader::open(v, "Template", {"id", "name", "subject", "body"}));
  Template t;
  TV_ASSIGN(t.id, r.i64("id"));
  TV_ASSIGN(t.name, r.str("name"));
  TV_ASSIGN(t.subject, r.str("subject"));
  TV_ASSIGN(t.body, r.str("body"));
  return t;
}

ojson template_to_json(const Template& t) {
  ojson o = ojson::object();
  o["id"] = t.id;
  o["name"] = t.name;
  o["subject"] = t.subject;
  o["body"] = t.body;
  return o;
}

Result<int64_t> insert_template(Conn& c, const Template& t) {
  TV_TRY(c.execute("INSERT INTO templates(name, subject, body) VALUES (?1, ?2, ?3)",
                   {t.name, t.subject, t.body}));
  // The new row's id is read on the same connection while the caller's lock is held, so no other
  // insert through the lock can come between.
  return c.last_insert_rowid();
}

Result<std::optional<std::string>> read_template_body(Conn& c, int64_t id) {
  TV_ASSIGN(Stmt st, c.prepare("SELECT body FROM templates WHERE id=?1"));
  st.bind(1, id);
  TV_ASSIGN(bool row, st.step());
  // No such row is not an error: the result is an empty optional.
  if (!row) return std::optional<std::string>();
  RowReader r(st);
  TV_ASSIGN(std::string body, r.strict_text());
  TV_TRY(r.done());
  return std::optional<std::string>(std::move(body));
}

Result<ojson> list_templates(Db& db) {
  auto lock = db.lock();
  TV_ASSIGN(Stmt st, lock->prepare("SELECT id, name, subject, body FROM templates ORDER BY name"));
  ojson out = ojson::array();
  while (true) {
    TV_ASSIGN(bool row, st.step());
    if (!row) break;
    Template t;
    RowReader r(st);
    TV_ASSIGN(t.id, r.strict_i64());
    TV_ASSIGN(t.name, r.strict_text());
    TV_ASSIGN(t.subject, r.strict_text());
    TV_ASSIGN(t.body, r.strict_text());
    TV_TRY(r.done());
    out.push_back(template_to_json(t));
  }
  return out;
}

Result<int64_t> save_template(Db& db, const Template& t) {
  // The trimmed form only decides the check; the name is stored as given.
  if (trim_unicode(t.name).empty()) return fail("Nama template wajib diisi.");
  auto lock = db.lock();
  // An id of 0 or less inserts and returns the new id. A positive id updates that row and returns
  // the id as given.
  if (t.id <= 0) return insert_template(*lock, t);
  TV_TRY(lock->execute("UPDATE templates SET name=?2, subject=?3, body=?4 WHERE id=?1",
                       {t.id, t.name, t.subject, t.body}));
  return t.id;
}

Status delete_template(Db& db, int64_t id) {
  auto lock = db.lock();
  TV_TRY(lock->execute("DELETE FROM templates WHERE id=?1", {id}));
  return {};
}

}  // namespace tv
