#pragma once
// The updater: asks the update endpoints for the release manifest
// "latest.json", compares versions, downloads the build for this platform,
// checks its Ed25519 signature against the program's own public key, puts
// the verified executable in place of the running one and starts it again
// with the same arguments.  Nothing downloaded is kept, made executable or
// started unless its signature checks out.
//
// Manifest: {"version": "1.2.3", "notes": "...", "pub_date": "...",
//            "platforms": {"linux-x86_64": {"url": "https://...",
//                                           "signature": "<base64>"}}}
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/result.h"

namespace tv {

// The key of this build in a manifest's "platforms".
inline constexpr const char* kUpdatePlatform = "linux-x86_64";

// The maker's two update endpoints, tried in this order.
const std::vector<std::string>& builtin_update_endpoints();
// The base addresses of those endpoints (the manifest's folder, without a
// trailing "/"), in the same order: other files of the maker's update hosts
// lie beside the manifest.
std::vector<std::string> update_hosts();
// The public key every downloaded build is checked against: the base64 of
// its two-line text (see update_signature.h).
std::string update_public_key();
#ifdef TARVELO_TESTING
// Test seam: a key made by a test replaces the built-in one (empty: back to
// the built-in key).  No setting reaches this.
void set_update_public_key_for_testing(std::string base64_text);
#endif

// Semantic versions (MAJOR.MINOR.PATCH, optional -pre-release and +build):
// <0, 0 or >0 as `a` is older than, as new as or newer than `b`.
Result<int> compare_versions(std::string_view a, std::string_view b);

// The URL parser's verdict on an endpoint address.
Status check_update_url(const std::string& url);

// An endpoint with its placeholders filled in: "{{current_version}}",
// "{{target}}" ("linux"), "{{arch}}" ("x86_64"), "{{bundle_type}}" ("bin").
std::string fill_endpoint(std::string url, std::string_view current_version);

// Reads a manifest.  The release is returned when its version is newer
// than `current_version`; then its entry for this platform must be there
// with an https address and a signature.  Nothing when it is not newer.
Result<std::optional<PendingUpdate>> read_manifest(std::string_view text,
                                                   const std::string& current_version);

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string public_key;  // base64 of the two-line text
  std::string current_version;
  std::chrono::milliseconds timeout{30'000};  // per manifest request
};

// Where an installation goes and how the program starts again.
struct InstallTarget {
  std::filesystem::path exe;      // the executable that is replaced
  std::vector<std::string> args;  // the arguments it is started with, argv[0] first
  // Runs `restart` inside the program's clean-up before it ends; returns
  // only when `restart` did (the new program could not be started).
  std::function<void(const std::function<void()>& restart)> around_restart =
      [](const std::function<void()>& restart) { restart(); };
};

// The running program: its executable and its arguments as it was started.
Result<InstallTarget> running_program();

// The copy of the executable kept while a new one starts.
std::filesystem::path previous_program_path(const std::filesystem::path& exe);
// The start of the names of the downloads beside the executable.
std::string update_download_prefix(const std::filesystem::path& exe);
// Removes the downloads that installations cut off left beside `exe`: the
// regular files of this user whose names start with the prefix above (a
// link is never followed), except one an installation still holds.
void remove_update_leftovers(const std::filesystem::path& exe);
// The program, once it runs, removes what updates left beside it: the copy
// of the old program and the downloads of installations cut off.
void tidy_program_folder();

class Updater {
 public:
  // Fails when the public key cannot be read.
  static Result<Updater> prepare(UpdaterConfig config);

  // The endpoints in order; the first that answers with a valid manifest
  // decides.  The release when it is newer than the running version,
  // nothing when it is not.  When none does: the first endpoint's fault in
  // a manifest it served, else the last endpoint's failure to serve one.
  Result<std::optional<PendingUpdate>> check() const;

  // Refuses a release that is not newer than the running version, or whose
  // signature's trusted comment is not exactly "tarvelo {version}
  // linux-x86_64", before anything is downloaded.  Then downloads the
  // release's build into the executable's folder, checks its signature,
  // keeps the old executable aside, renames the new one into place and
  // starts it with the same arguments (the process image is replaced).
  // Returns only on failure, with the executable as it was.
  Status install(const PendingUpdate& release, const InstallTarget& target) const;

 private:
  explicit Updater(UpdaterConfig c) : config_(std::move(c)) {}
  UpdaterConfig config_;
};

}  // namespace tv
