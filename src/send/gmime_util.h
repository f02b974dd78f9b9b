#pragma once
// Small helpers around GMime: one-time initialisation and formatting an
// object into wire bytes.  Owning pointers for its objects: core/gobject_ptr.h.
#include <gmime/gmime.h>

#include <string>

#include "core/result.h"

namespace tv::gm {

// Initialises GMime once per process; safe to call from any thread.
void ensure_init();

// The object's bytes as they go over SMTP: CRLF line ends.
Result<std::string> format_crlf(GMimeObject* obj);

}  // namespace tv::gm
