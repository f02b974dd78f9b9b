#pragma once
// The database file: base script (every start), schema version and the
// migrations that bring an older file up to date, and the default templates.
#include <functional>
#include <string>

#include "core/db.h"

namespace tv {

inline constexpr int kSchemaVersion = 9;

Status run_base_script(Conn& c);
Result<int64_t> schema_version(Conn& c);
// Runs the missing migrations in order, each in its own transaction.
Status run_migrations(Conn& c);
// The two default templates when the template table is empty.
Status seed_default_templates(Conn& c);
// Base script, migrations and default templates.
Status prepare_database(Conn& c);

#ifdef TARVELO_TESTING
// Makes migration `version` fail after its first statement (tests only).
void fail_migration_for_testing(int version);
// Runs `script` as a migration would (tests only): BEGIN; ...; PRAGMA
// user_version = <version>; COMMIT; with the thread views dropped and made
// again around it when it rebuilds tables.
Status run_migration_for_testing(Conn& c, int version, const char* script, bool rebuilds_tables);
#endif

}  // namespace tv
