#pragma once
// Writing a whole file the user chose without ever leaving half of it.
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/result.h"

namespace tv {

// Writes `bytes` to `dest` through a temporary file in the same folder and a
// rename, so a failed write never destroys an existing file and no reader
// ever sees half a file. An existing file keeps its permission bits; an
// existing file that may not be written is refused as the system refuses it.
// Failure: "Gagal menyimpan file: {}" with the system's reason.
Status write_file_replacing(const std::string& dest, std::string_view bytes);

// The same replacement for a writer that fills a file by its name (a library
// that opens the path itself): begin() makes a new, empty temporary file
// next to `dest`, the writer fills temp_path(), and commit() puts it in
// place of `dest` in one rename.  Until then `dest` is untouched; dropped
// without commit(), the temporary file is removed.  The checks and failure
// texts are those of write_file_replacing.
class FileReplacement {
 public:
  static Result<FileReplacement> begin(const std::string& dest);
  FileReplacement(FileReplacement&& o) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  ~FileReplacement();

  const std::string& temp_path() const { return temp_; }
  // The temporary file, open for writing.
  int fd() const { return fd_; }
  // Flushes the temporary file to disk and renames it over `dest`.
  Status commit();

 private:
  FileReplacement() = default;
  std::string dest_;
  std::string temp_;
  int fd_ = -1;
  std::optional<mode_t> keep_mode_;
  bool done_ = false;
};

}  // namespace tv
