/*
 * Checks user-given paths, creates uniquely named temporary files and replaces files whole.
 * FileReplacement::begin makes a hidden temporary file beside the destination, the caller writes
 * through its descriptor, and commit carries over the old mode, syncs, closes and renames it over
 * the destination. Until commit succeeds, the temporary file is unlinked when it goes out of
 * scope, so a failed save leaves the destination as it was.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/random.h"

namespace tv {

namespace {

std::unexpected<std::string> save_error(int err) {
  return failf("Gagal menyimpan file: {}", std::system_category().message(err));
}

std::unexpected<std::string> system_error(int err) { return fail(std::system_category().message(err)); }

Status saving(const Status& s) {
  if (!s) return failf("Gagal menyimpan file: {}", s.error());
  return {};
}

}  // namespace

Status check_user_path(std::string_view path) {
  if (path.empty()) return fail("Lokasi file tidak valid: kosong.");
  if (path.find('\0') != std::string_view::npos)
    return fail("Lokasi file tidak valid: berisi karakter NUL.");
  if (path.front() != '/') return fail("Lokasi file tidak valid: harus lokasi lengkap yang diawali \"/\".");
  // For "/" or "/a/" the last part is empty and the path is refused as a folder.
  const std::string_view last = path.substr(path.rfind('/') + 1);
  if (last.empty() || last == "." || last == "..")
    return fail("Lokasi file tidak valid: menunjuk ke folder, bukan ke file.");
  return {};
}

Result<TempFile> TempFile::create(const std::string& folder, const std::string& prefix,
                                  const std::string& suffix, unsigned mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string candidate = (std::filesystem::path(folder) / (prefix + random_uuid() + suffix)).string();
    // O_EXCL counts only a newly created file and O_NOFOLLOW refuses a symbolic link at the name;
    // a collision retries with a new UUID, any other error returns at once, and 16 collisions give
    // EEXIST.
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return TempFile(std::move(candidate), fd);
    if (errno != EEXIST) return system_error(errno);
  }
  return system_error(EEXIST);
}

TempFile::TempFile(TempFile&& o) noexcept
    : path_(std::exchange(o.path_, std::string())), fd_(std::exchange(o.fd_, -1)), keep_(o.keep_) {}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!keep_ && !path_.empty()) ::unlink(path_.c_str());
}

Status TempFile::close() {
  // The descriptor is cleared before closing, so the destructor never closes it again, even when
  // close fails.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return system_error(errno);
  return {};
}

Status write_all_to(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    // A write of zero bytes is reported as EIO rather than retried forever.
    if (n == 0) return system_error(EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<FileReplacement> FileReplacement::begin(const std::string& dest) {
  namespace fs = std::filesystem;
  const fs::path target(dest);
  const std::string base = target.filename().string();
  if (dest.empty() || base.empty() || base == "." || base == "..") return save_error(EISDIR);
  fs::path folder = target.parent_path();
  // A bare name saves in the current folder; the temporary file sits in the destination's folder,
  // so the rename stays on one file system.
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

  // A short prefix of the name keeps the temporary name within NAME_MAX.
  auto tmp = TempFile::create(folder.string(), "." + base.substr(0, 64) + ".", ".part", 0666);
  if (!tmp) return failf("Gagal menyimpan file: {}", tmp.error());
  return FileReplacement(dest, std::move(*tmp), keep_mode);
}

Status FileReplacement::commit() {
  if (done_ || temp_.fd() < 0) return save_error(EBADF);
  // Only an existing regular file's permission bits are carried over; a new file keeps 0666 minus
  // the umask.
  if (keep_mode_ && ::fchmod(temp_.fd(), *keep_mode_) != 0) return save_error(errno);
  // The writer may have filled the file through its own descriptor: a sync
  // of this one flushes the same file.
  if (::fsync(temp_.fd()) != 0) return save_error(errno);
  TV_TRY(saving(temp_.close()));
  if (::rename(temp_.path().c_str(), dest_.c_str()) != 0) return save_error(errno);
  // After the rename the temporary name is gone, and keep stops the destructor from unlinking that
  // path.
  temp_.keep();
  done_ = true;
  return {};
}

Status write_file_replacing(const std::string& dest, std::string_view bytes) {
  TV_ASSIGN(FileReplacement out, FileReplacement::begin(dest));
  TV_TRY(saving(write_all_to(out.fd(), bytes)));
  return out.commit();
}

}  // namespace tv
