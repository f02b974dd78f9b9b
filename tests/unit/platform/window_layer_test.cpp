// Loading the window module from its bytes: what fails is said, and nothing
// is left behind in the spare folder.  The module itself is loaded by the
// window tests (integration/platform/desktop_test.cpp) through the program.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/shell.h"
#include "support/test_support.h"

namespace tv {
namespace {

bool empty_dir(const std::filesystem::path& d) { return std::filesystem::is_empty(d); }

TEST(WindowLayer, LoadFailuresAreToldAndLeaveNoFile) {
  test::TempDir spare;

  auto none = load_window_layer({}, spare.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "this program was built without its window module");

  const std::vector<unsigned char> junk(4096, 0x5a);
  auto bad = load_window_layer(junk, spare.path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("cannot load the window module: ")) << bad.error();
  EXPECT_TRUE(empty_dir(spare.path()));

  // A real shared object (zlib's, which this test links), loaded from memory,
  // without the module's entry.
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&zlibVersion), &info), 0);
  std::ifstream in(info.dli_fname, std::ios::binary);
  const std::vector<unsigned char> zlib{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(zlib.size(), 1000u);
  auto foreign = load_window_layer(zlib, spare.path());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "the window module has no tarvelo_window_layer");
  EXPECT_TRUE(empty_dir(spare.path()));
}

}  // namespace
}  // namespace tv
