/*
 * Turns a picked file into a base64 data URI for a signature picture, and reports the path,
 * display name and size of a list of picked files. Both entry points pass every path through
 * check_user_path before touching the file system. image_data_uri opens the file without blocking,
 * checks kind and size with fstat on that same descriptor, reads at most one byte past the limit,
 * and then takes the MIME type from the file name. file_info_to_json turns file_info's result into
 * a JSON array of objects with path, name and size.
 */
#include "send/compose_support.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "core/files.h"
#include "core/gobject_ptr.h"
#include "send/mime.h"
#include "send/prepare.h"

namespace tv {

namespace {

constexpr const char* kTooBig =
    "Gambar terlalu besar untuk tanda tangan (maks 300 KB). Kecilkan dulu, idealnya lebar "
    "300\u2013600 px.";
constexpr const char* kNotImage = "File yang dipilih bukan gambar.";

std::string os_error(int err) { return std::system_category().message(err); }

// Closes the descriptor on every return after a successful open, the early failures included.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> image_data_uri(const std::string& path) {
  TV_TRY(check_user_path(path));
  // Non-blocking, so a named pipe is refused instead of waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return failf("Gagal membaca gambar: {}", os_error(errno));
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failf("Gagal membaca gambar: {}", os_error(errno));
  // A directory is reported with the system's own EISDIR text rather than the generic
  // not-a-regular-file message.
  if (S_ISDIR(st.st_mode)) return failf("Gagal membaca gambar: {}", os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("Gagal membaca gambar: not a regular file");
  // With the limit at 307200 bytes, a file of 307201 bytes is refused here, before any byte is
  // read.
  if (static_cast<uint64_t>(st.st_size) > kSignatureImageMax) return fail(kTooBig);

  // Read one byte past the limit at most: a file that grew since fstat is
  // still refused without being read whole.
  std::string data(kSignatureImageMax + 1, '\0');
  // Bytes read so far; the loop stops at end of file or when the buffer of limit plus one is full.
  size_t have = 0;
  while (have < data.size()) {
    ssize_t n = ::read(fd, data.data() + have, data.size() - have);
    if (n < 0) {
      // A read interrupted by a signal is retried instead of failing the call.
      if (errno == EINTR) continue;
      return failf("Gagal membaca gambar: {}", os_error(errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  // Only a file that grew past the limit after fstat can fill the extra byte, so have equal to
  // 307201 means too big.
  if (have > kSignatureImageMax) return fail(kTooBig);
  data.resize(have);

  // The type comes from the file name alone; the bytes read are not examined for it.
  const std::string type = mime_type_for_name(attachment_name_for_path(path));
  if (type.rfind("image/", 0) != 0) return fail(kNotImage);

  // GCharPtr takes ownership of the encoded text; a null result gives an empty payload after the
  // comma.
  GCharPtr b64(
      g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size()));
  return "data:" + type + ";base64," + std::string(b64 ? b64.get() : "");
}

Result<std::vector<FileInfo>> file_info(const std::vector<std::string>& paths) {
  std::vector<FileInfo> out;
  out.reserve(paths.size());
  // Every path is checked before any is stat'ed, so one refused path fails the call without
  // touching the others.
  for (const auto& path : paths) TV_TRY(check_user_path(path));
  for (const auto& path : paths) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted and its target's size
    // reported.
    if (::stat(path.c_str(), &st) != 0) return failf("{}: {}", path, os_error(errno));
    if (!S_ISREG(st.st_mode)) return failf("Bukan file: {}", path);
    out.push_back({path, attachment_name_for_path(path), static_cast<uint64_t>(st.st_size)});
  }
  return out;
}

ojson file_info_to_json(const std::vector<FileInfo>& files) {
  ojson out = ojson::array();
  for (const auto& f : files) {
    ojson o = ojson::object();
    o["path"] = f.path;
    o["name"] = f.name;
    o["size"] = f.size;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace tv
