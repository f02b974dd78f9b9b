#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/random.h"

namespace tv {

namespace {

std::unexpected<std::string> save_error(int err) {
  return failf("Gagal menyimpan file: {}", std::system_category().message(err));
}

// Removes the temporary file unless it was renamed into place.
struct TempFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

Status write_all(int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return save_error(errno);
    }
    if (n == 0) return save_error(EIO);
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Status write_file_replacing(const std::string& dest, std::string_view bytes) {
  namespace fs = std::filesystem;
  const fs::path target(dest);
  const std::string base = target.filename().string();
  if (dest.empty() || base.empty() || base == "." || base == "..") return save_error(EISDIR);
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  std::optional<mode_t> keep_mode;
  struct stat st {};
  if (::stat(dest.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return save_error(EISDIR);
    // A file the user may not write stays as it is, as an in-place write
    // would have been refused.
    if (::access(dest.c_str(), W_OK) != 0) return save_error(errno);
    if (S_ISREG(st.st_mode)) keep_mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return save_error(errno);
  }

  TempFile tmp;
  // A short prefix of the name keeps the temporary name within NAME_MAX.
  const std::string stem = base.substr(0, 64);
  for (int attempt = 0; attempt < 16 && tmp.fd < 0; ++attempt) {
    std::string candidate = (folder / ("." + stem + "." + random_uuid() + ".part")).string();
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      tmp.fd = fd;
      tmp.path = std::move(candidate);
    } else if (errno != EEXIST) {
      return save_error(errno);
    }
  }
  if (tmp.fd < 0) return save_error(EEXIST);

  TV_TRY(write_all(tmp.fd, bytes));
  if (keep_mode && ::fchmod(tmp.fd, *keep_mode) != 0) return save_error(errno);
  if (::fsync(tmp.fd) != 0) return save_error(errno);
  const int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) return save_error(errno);
  if (::rename(tmp.path.c_str(), dest.c_str()) != 0) return save_error(errno);
  tmp.keep = true;
  return {};
}

}  // namespace tv
