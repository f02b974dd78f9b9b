#pragma once
// Small helpers around GMime: one-time initialisation, owning pointers for
// its reference-counted objects, and formatting an object into wire bytes.
#include <gmime/gmime.h>

#include <memory>
#include <string>

#include "core/result.h"

namespace tv::gm {

// Initialises GMime once per process; safe to call from any thread.
void ensure_init();

struct Unref {
  void operator()(GDateTime* p) const {
    if (p) g_date_time_unref(p);
  }
  void operator()(GMimeFormatOptions* p) const {
    if (p) g_mime_format_options_free(p);
  }
  template <class T>
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};

template <class T>
using GPtr = std::unique_ptr<T, Unref>;

// The object's bytes as they go over SMTP: CRLF line ends.
Result<std::string> format_crlf(GMimeObject* obj);

}  // namespace tv::gm
