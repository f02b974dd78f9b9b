// The autostart entry: its Exec quoting, and switching it on and off.
#include "platform/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/test_support.h"

namespace tv {
namespace {

// A plain path stays unquoted. Any other path is put in double quotes with $, backslash, double
// quote and backquote escaped. Backslashes are then doubled again for the file's string escaping,
// and % is written as %%. A newline or tab is refused, so an argument can never add lines to the
// entry.
TEST(DesktopExecArg, QuotesReservedCharactersTwice) {
  struct Case {
    std::string arg;
    std::string want;
  };
  const Case cases[] = {
      {"/usr/bin/tarvelo", "/usr/bin/tarvelo"},
      {"/opt/My Apps/tarvelo", "\"/opt/My Apps/tarvelo\""},
      // In the file: \\$ and \\\\ (string escaping, then quoting).
      {"/opt/a$b/t", "\"/opt/a\\\\$b/t\""},
      {"/opt/a\\b/t", "\"/opt/a\\\\\\\\b/t\""},
      {"/opt/a\"b`c/t", "\"/opt/a\\\\\"b\\\\`c/t\""},
      {"/opt/100%/t", "\"/opt/100%%/t\""},
  };
  for (const auto& c : cases) {
    auto got = desktop_exec_arg(c.arg);
    ASSERT_TRUE(got) << c.arg;
    EXPECT_EQ(*got, c.want) << c.arg;
  }
  EXPECT_FALSE(desktop_exec_arg("/opt/a\nExec=evil"));
  EXPECT_FALSE(desktop_exec_arg(std::string("/opt/a\tb")));
}

// Switching on writes the entry into the given directory, with Exec running the quoted path plus
// --hidden. Switching on a second time must succeed. Switching off removes the file, and succeeds
// again when the file is already gone.
TEST(Autostart, EntryStartsHiddenAndCanBeSwitchedOff) {
  test::TempDir dir;
  Autostart a(dir.path() / "autostart", "/opt/Tar velo/tarvelo");
  EXPECT_FALSE(a.enabled());
  ASSERT_TRUE(a.set_enabled(true));
  EXPECT_TRUE(a.enabled());
  EXPECT_EQ(a.file(), dir.path() / "autostart" / "com.quenmark.tarvelo.desktop");
  std::ifstream f(a.file());
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/Tar velo/tarvelo\" --hidden\n"), std::string::npos) << text;
  ASSERT_TRUE(a.set_enabled(true)) << "switching on twice replaces the file";
  ASSERT_TRUE(a.set_enabled(false));
  EXPECT_FALSE(a.enabled());
  EXPECT_TRUE(a.set_enabled(false)) << "already off";
  EXPECT_FALSE(std::filesystem::exists(a.file()));
}

// autostart_dir uses $XDG_CONFIG_HOME/autostart when the variable holds an absolute path, and
// ignores a relative one. The variable is restored before any assertion, so a failing check cannot
// leave it changed for later tests.
TEST(Autostart, DirectoryFollowsXdgConfigHome) {
  test::TempDir dir;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  auto d = autostart_dir();
  setenv("XDG_CONFIG_HOME", "relative/path", 1);
  auto rel = autostart_dir();
  if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, dir.path() / "autostart");
  ASSERT_TRUE(rel);
  EXPECT_NE(*rel, std::filesystem::path("relative/path/autostart")) << "a relative value is ignored";
}

}  // namespace
}  // namespace tv
