#pragma once
// Writing a whole file the user chose without ever leaving half of it.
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

}  // namespace tv
