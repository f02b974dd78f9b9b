#pragma once
// Writing a whole file without ever leaving half of it where it belongs:
// the bytes go to a temporary file in the same folder, which a rename puts
// in place.
#include <string>
#include <string_view>

#include "core/result.h"

namespace tv {

// Writes `bytes` to `dest` through a temporary file in the same folder and a
// rename, so a failed write never destroys an existing file and no reader
// ever sees half a file. An existing file keeps its permission bits; an
// existing file that may not be written is refused as the system refuses it.
// Failure: "Gagal menyimpan file: {}" with the system's reason.
Status write_file_replacing(const std::string& dest, std::string_view bytes);

// A new file `<folder>/<prefix><random uuid><suffix>`, open for reading and
// writing, removed again when dropped unless keep() was called (after it
// was renamed into place).  Errors are the system's reason.
class TempFile {
 public:
  static Result<TempFile> create(const std::string& folder, const std::string& prefix,
                                 const std::string& suffix, unsigned mode);
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor; the system's reason when that failed.
  Status close();
  void keep() { keep_ = true; }

 private:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
  bool keep_ = false;
};

// Writes all of `bytes` to `fd`; the system's reason on failure.
Status write_all_to(int fd, std::string_view bytes);

}  // namespace tv
