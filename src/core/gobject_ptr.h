#pragma once
// Owning pointers for what GLib hands over: reference-counted GObjects
// (GMime's objects in mail and send, GTK's and GIO's in platform), strings
// to release with g_free, and GDateTime values.
//
// Header only, and the one core header that needs GLib: it is included only
// by code that already builds against GLib, so core's own library and its
// other users never see <glib-object.h>.
#include <glib-object.h>

#include <memory>

namespace tv {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
// One reference to a GObject (or a type derived from it), dropped on destruction.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
// A string that GLib allocated for the caller.
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GDateTimeUnref {
  void operator()(GDateTime* d) const { g_date_time_unref(d); }
};
using GDateTimePtr = std::unique_ptr<GDateTime, GDateTimeUnref>;

}  // namespace tv
