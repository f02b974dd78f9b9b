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

Result<FileReplacement> FileReplacement::begin(const std::string& dest) {
  namespace fs = std::filesystem;
  const fs::path target(dest);
  const std::string base = target.filename().string();
  if (dest.empty() || base.empty() || base == "." || base == "..") return save_error(EISDIR);
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  FileReplacement r;
  r.dest_ = dest;
  struct stat st {};
  if (::stat(dest.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return save_error(EISDIR);
    // A file the user may not write stays as it is, as an in-place write
    // would have been refused.
    if (::access(dest.c_str(), W_OK) != 0) return save_error(errno);
    if (S_ISREG(st.st_mode)) r.keep_mode_ = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return save_error(errno);
  }

  // A short prefix of the name keeps the temporary name within NAME_MAX.
  const std::string stem = base.substr(0, 64);
  for (int attempt = 0; attempt < 16 && r.fd_ < 0; ++attempt) {
    std::string candidate = (folder / ("." + stem + "." + random_uuid() + ".part")).string();
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      r.fd_ = fd;
      r.temp_ = std::move(candidate);
    } else if (errno != EEXIST) {
      return save_error(errno);
    }
  }
  if (r.fd_ < 0) return save_error(EEXIST);
  return r;
}

FileReplacement::FileReplacement(FileReplacement&& o) noexcept
    : dest_(std::move(o.dest_)),
      temp_(std::exchange(o.temp_, std::string())),
      fd_(std::exchange(o.fd_, -1)),
      keep_mode_(o.keep_mode_),
      done_(std::exchange(o.done_, true)) {}

FileReplacement::~FileReplacement() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_ && !temp_.empty()) ::unlink(temp_.c_str());
}

Status FileReplacement::commit() {
  if (done_ || fd_ < 0) return save_error(EBADF);
  if (keep_mode_ && ::fchmod(fd_, *keep_mode_) != 0) return save_error(errno);
  // The writer may have filled the file through its own descriptor: a sync
  // of this one flushes the same file.
  if (::fsync(fd_) != 0) return save_error(errno);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return save_error(errno);
  if (::rename(temp_.c_str(), dest_.c_str()) != 0) return save_error(errno);
  done_ = true;
  return {};
}

Status write_file_replacing(const std::string& dest, std::string_view bytes) {
  TV_ASSIGN(FileReplacement out, FileReplacement::begin(dest));
  TV_TRY(write_all(out.fd(), bytes));
  return out.commit();
}

}  // namespace tv
