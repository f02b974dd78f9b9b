/*
 * Turns starting the running program at log-in on or off through an XDG autostart desktop entry
 * whose Exec line adds "--hidden". Autostart holds the entry's directory and the program path.
 * for_this_program gets these from the environment and /proc/self/exe. set_enabled(true) builds
 * the entry text with desktop_exec_arg and writes it through a temporary file that is renamed into
 * place.
 */
#include "platform/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/text.h"

namespace tv {

namespace fs = std::filesystem;

Result<fs::path> autostart_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME counts only when it is non-empty and absolute; otherwise HOME is used.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "autostart";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("HOME tidak diketahui");
  return fs::path(home) / ".config" / "autostart";
}

// Example: "/opt/x/run" is plain and comes back as it is. "/a b/run" contains a space and becomes
// "\"/a b/run\"".
Result<std::string> desktop_exec_arg(const std::string& arg) {
  if (arg.empty()) return std::string("\"\"");
  bool plain = true;
  for (unsigned char c : arg) {
    // A control character refuses the whole argument instead of being escaped.
    if (c < 0x20 || c == 0x7f) return fail("path berisi karakter kendali");
    if (!(is_ascii_alnum(static_cast<char>(c)) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' ||
          c == ':' || c == '@' || c >= 0x80))
      plain = false;
  }
  // '%' introduces field codes, so it is doubled even without quotes.
  std::string q;
  for (char c : arg) {
    if (c == '%') q += "%%";
    else q += c;
  }
  // Plain means every byte is in the allowed set, and bytes from 0x80 up count as plain.
  if (plain) return q;
  std::string out = "\"";
  for (char c : q) {
    // Inside quotes ", `, $ and \ take a backslash; the value is then a
    // string, whose own escaping doubles every backslash: \\" and \\\\.
    if (c == '"' || c == '`' || c == '$') out += std::string(2, '\\') + c;
    else if (c == '\\') out += std::string(4, '\\');
    else out += c;
  }
  out += '"';
  return out;
}

Result<std::string> autostart_entry(const std::string& exe) {
  TV_ASSIGN(std::string quoted, desktop_exec_arg(exe));
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tarvelo\n"
         "Comment=Desktop Email Client Outreach\n"
         "Exec=" + quoted + " --hidden\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<std::string> own_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return failf("lokasi program tidak diketahui: {}", ec.message());
  return p.string();
}

Result<Autostart> Autostart::for_this_program() {
  TV_ASSIGN(auto dir, autostart_dir());
  TV_ASSIGN(auto exe, own_executable());
  return Autostart(dir, exe);
}

bool Autostart::enabled() const {
  std::error_code ec;
  // A missing file and a failed check both read as disabled.
  return fs::is_regular_file(file(), ec);
}

Status Autostart::set_enabled(bool on) {
  std::error_code ec;
  if (!on) {
    // Removing an entry that does not exist raises no error, so turning it off twice succeeds.
    fs::remove(file(), ec);
    if (ec) return failf("Gagal mematikan mulai otomatis: {}", ec.message());
    return {};
  }
  auto text = autostart_entry(exe_);
  if (!text) return failf("Gagal menyalakan mulai otomatis: {}", text.error());
  fs::create_directories(dir_, ec);
  if (ec) return failf("Gagal menyalakan mulai otomatis: {}", ec.message());
  fs::path tmp = file();
  tmp += ".tmp";
  // O_TRUNC clears what a failed earlier attempt left behind. The rename below swaps in the
  // finished text in one step, so the entry is never seen half written.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return failf("Gagal menyalakan mulai otomatis: {}", std::strerror(errno));
  // A short write counts as a failure, and so does a failing close.
  bool ok = ::write(fd, text->data(), text->size()) == static_cast<ssize_t>(text->size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), file().c_str()) != 0) {
    // errno is saved before unlink, which may change it.
    int err = errno;
    ::unlink(tmp.c_str());
    return failf("Gagal menyalakan mulai otomatis: {}", std::strerror(err));
  }
  return {};
}

}  // namespace tv
