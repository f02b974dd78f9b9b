#pragma once
// Shared fixtures of the tests: temp folders and a prepared state object.
#include <filesystem>
#include <memory>
#include <string>

#include "core/app_state.h"

namespace tv::test {

// The time bounds of the tests hold for the plain build; a build with
// AddressSanitizer or ThreadSanitizer runs the same work several times
// slower, so its bounds are this many times wider.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 5;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif
// ThreadSanitizer keeps shadow memory of several bytes for every byte the
// program touches, so a bound on a process's peak memory is this many times
// wider under it.
#ifdef __SANITIZE_THREAD__
inline constexpr int kSanitizerMemoryFactor = 6;
#else
inline constexpr int kSanitizerMemoryFactor = 1;
#endif

// A fresh folder under the system temp folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A state object on a fresh, migrated and seeded database in `dir`.
std::shared_ptr<AppState> open_app_state_for_testing(const std::filesystem::path& dir);

}  // namespace tv::test
