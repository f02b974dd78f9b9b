#pragma once
// Small file helpers of the compose dialog and the account editor: a picture
// for the HTML signature as a data URI, and the name and size of picked files.
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tv {

// Largest signature picture: 300 KiB.
inline constexpr uint64_t kSignatureImageMax = 300 * 1024;

// "data:<type>;base64,<bytes>" for a regular file of at most 300 KiB whose
// extension names a picture type. The path rule (check_user_path), size and
// kind are checked before a byte is read, so a huge file or a device is
// never pulled in.
Result<std::string> image_data_uri(const std::string& path);

struct FileInfo {
  std::string path;  // as passed in
  std::string name;  // last path component, "lampiran" when it has none
  uint64_t size = 0;
};

// One entry per path, in order; a path the path rule refuses, or the first
// one that is missing or not a regular file, fails the whole call.
Result<std::vector<FileInfo>> file_info(const std::vector<std::string>& paths);
ojson file_info_to_json(const std::vector<FileInfo>& files);

}  // namespace tv
