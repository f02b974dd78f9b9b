// Loading the window module (see shell.h).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "core/files.h"
#include "core/unique_fd.h"
#include "platform/shell.h"

namespace tv {

namespace {

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

std::string_view as_text(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string last_dl_error() {
  const char* e = ::dlerror();
  return e ? e : "unknown error";
}

// Loads the image from an anonymous in-memory file.  Kernels that run code
// from such files only when asked want MFD_EXEC; older ones refuse the flag.
void* open_from_memory(std::span<const unsigned char> image, std::string& why) {
  int fd = ::memfd_create("tarvelo-window", MFD_CLOEXEC | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create("tarvelo-window", MFD_CLOEXEC);
  if (fd < 0) {
    why = std::string("memfd_create: ") + std::strerror(errno);
    return nullptr;
  }
  UniqueFd f(fd);
  if (auto written = write_all_to(f.get(), as_text(image)); !written) {
    why = "writing the in-memory file: " + written.error();
    return nullptr;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(f.get());
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) why = last_dl_error();
  return h;
}

void* open_from_file(std::span<const unsigned char> image, const std::filesystem::path& dir, std::string& why) {
  const std::filesystem::path p = dir / ("window-" + std::to_string(::getpid()) + ".so");
  ::unlink(p.c_str());  // a leftover of an earlier process with the same id
  UniqueFd f(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!f) {
    why = "cannot create " + p.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  const Status written = write_all_to(f.get(), as_text(image));
  const bool closed = f.close();
  void* h = nullptr;
  if (!written)
    why = "cannot write " + p.string() + ": " + written.error();
  else if (!closed)
    why = "cannot write " + p.string() + ": " + std::strerror(errno);
  else if (!(h = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL)))
    why = last_dl_error();
  // Loaded or not, the file is not needed any more: the mapping stays.
  ::unlink(p.c_str());
  return h;
}

}  // namespace

Result<WindowLayer*> load_window_layer(std::span<const unsigned char> image, const std::filesystem::path& spare_dir) {
  if (image.empty()) return fail("this program was built without its window module");
  std::string in_memory, from_file;
  void* h = open_from_memory(image, in_memory);
  if (!h) h = open_from_file(image, spare_dir, from_file);
  if (!h) return failf("cannot load the window module: {}; {}", in_memory, from_file);
  // Never unloaded: GTK cannot be.
  auto* entry = reinterpret_cast<WindowLayer* (*)()>(::dlsym(h, kWindowLayerEntry));
  if (!entry) return failf("the window module has no {}", kWindowLayerEntry);
  WindowLayer* layer = entry();
  if (!layer) return fail("the window module gave no window layer");
  return layer;
}

}  // namespace tv
