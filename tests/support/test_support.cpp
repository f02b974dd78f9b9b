/*
 * Test fixtures: TempDir makes a unique folder with mkdtemp and removes it recursively, and
 * open_app_state_for_testing turns a failed open into an exception.
 */
#include "support/test_support.h"

#include <cstdlib>
#include <stdexcept>

#include "app/setup.h"

namespace tv::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarvelo-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

std::shared_ptr<AppState> open_app_state_for_testing(const std::filesystem::path& dir) {
  auto st = open_app_state(dir);
  if (!st) throw std::runtime_error("open_app_state: " + st.error());
  return *st;
}

}  // namespace tv::test
