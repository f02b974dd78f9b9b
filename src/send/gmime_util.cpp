#include "send/gmime_util.h"

#include <memory>

#include "core/gobject_ptr.h"
#include "mail/parse.h"

namespace tv::gm {

namespace {

struct FormatOptionsFree {
  void operator()(GMimeFormatOptions* o) const { g_mime_format_options_free(o); }
};

}  // namespace

// One process-wide GMime start-up, shared with the parser: g_mime_init must
// not run twice or from two threads at once.
void ensure_init() { ensure_gmime(); }

Result<std::string> format_crlf(GMimeObject* obj) {
  std::unique_ptr<GMimeFormatOptions, FormatOptionsFree> fo(g_mime_format_options_clone(nullptr));
  g_mime_format_options_set_newline_format(fo.get(), GMIME_NEWLINE_FORMAT_DOS);
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
  if (g_mime_object_write_to_stream(obj, fo.get(), stream.get()) < 0 ||
      g_mime_stream_flush(stream.get()) < 0)
    return fail("Gagal menyusun email: the message could not be written");
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace tv::gm
