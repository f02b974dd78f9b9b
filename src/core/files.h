#pragma once
// Writing a whole file without ever leaving half of it where it belongs:
// the bytes go to a temporary file in the same folder, which a rename puts
// in place.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tv {

// The one rule for a file the user chose, to be written or read: an
// absolute path, not empty, without a NUL byte (the system would see only
// what comes before it), and naming a file, not a folder (no "/", "." or
// ".." at its end).  Refused with an Indonesian text before anything is
// read or written; a folder that exists under a name of a file is refused
// by the reading or writing itself.
Status check_user_path(std::string_view path);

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

// The same replacement for a writer that fills a file by its name (a library
// that opens the path itself): begin() makes a new, empty temporary file
// next to `dest`, the writer fills temp_path(), and commit() puts it in
// place of `dest` in one rename.  Until then `dest` is untouched; dropped
// without commit(), the temporary file is removed.  The checks and failure
// texts are those of write_file_replacing.
class FileReplacement {
 public:
  static Result<FileReplacement> begin(const std::string& dest);
  FileReplacement(FileReplacement&&) noexcept = default;
  FileReplacement& operator=(FileReplacement&&) = delete;

  const std::string& temp_path() const { return temp_.path(); }
  // The temporary file, open for writing.
  int fd() const { return temp_.fd(); }
  // Flushes the temporary file to disk and renames it over `dest`.
  Status commit();

 private:
  FileReplacement(std::string dest, TempFile temp, std::optional<mode_t> keep_mode)
      : dest_(std::move(dest)), temp_(std::move(temp)), keep_mode_(keep_mode) {}
  std::string dest_;
  TempFile temp_;
  std::optional<mode_t> keep_mode_;
  bool done_ = false;
};

}  // namespace tv
