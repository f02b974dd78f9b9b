#pragma once
// Indexes the mail store needs beyond the base schema to stay fast with a
// large store: covering indexes for the list pages and the unread counts, so
// that no query of a list or a count reads the columns that lie behind the
// message bodies from the table itself.
#include "core/db.h"

namespace tv {

// CREATE INDEX IF NOT EXISTS for each; run once at start-up after the
// migrations.  The database's error on failure.
Status ensure_mail_indexes(Conn& c);

}  // namespace tv
