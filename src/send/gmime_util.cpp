#include "send/gmime_util.h"

#include <mutex>

namespace tv::gm {

void ensure_init() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

Result<std::string> format_crlf(GMimeObject* obj) {
  GPtr<GMimeFormatOptions> fo(g_mime_format_options_clone(nullptr));
  g_mime_format_options_set_newline_format(fo.get(), GMIME_NEWLINE_FORMAT_DOS);
  GPtr<GMimeStream> stream(g_mime_stream_mem_new());
  if (g_mime_object_write_to_stream(obj, fo.get(), stream.get()) < 0 ||
      g_mime_stream_flush(stream.get()) < 0)
    return fail("Gagal menyusun email: the message could not be written");
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace tv::gm
