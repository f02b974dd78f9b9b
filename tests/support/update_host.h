#pragma once
// A local update host for the tests: an HTTPS file server on loopback
// (tests/harness/https_files.py) with a test CA of its own, and a signing key
// made by the test, in the formats the updater reads.
#include <sys/types.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tv::test {

// What the host was asked for, in order.
struct HostRequest {
  std::string path;
  std::string accept;
};

class LocalHttpsHost {
 public:
  // Makes a CA and a server certificate for localhost, 127.0.0.1 and the
  // given further names (e.g. "DNS:update.example.test") in `dir`, and
  // serves `dir`/site.  Check ok() before use.
  LocalHttpsHost(const std::filesystem::path& dir, const std::vector<std::string>& names);
  ~LocalHttpsHost();
  LocalHttpsHost(const LocalHttpsHost&) = delete;
  LocalHttpsHost& operator=(const LocalHttpsHost&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& problem() const { return problem_; }
  int port() const { return port_; }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  // "NAME:443:127.0.0.1:PORT": libcurl's route of a name to this host.
  std::string route(const std::string& name) const;

  // Puts a file at `rel` (e.g. "tarvelo/latest.json"); removes it with remove().
  void put(const std::string& rel, std::string_view bytes) const;
  void remove(const std::string& rel) const;
  std::vector<HostRequest> requests() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::string problem_;
};

// An Ed25519 signing key made by the test, with a random key id.
class TestUpdateKey {
 public:
  TestUpdateKey();
  // The public key as the program takes it: base64 of its two-line text.
  std::string public_key() const;
  // A signature of `bytes` as a manifest carries it: base64 of its
  // four-line text.  `prehashed` signs the BLAKE2b-512 hash of the bytes.
  // The trusted comment names the release the bytes are, by default the
  // next version of the tests' program.
  std::string sign(std::string_view bytes, bool prehashed = true,
                   const std::string& trusted_comment = "tarvelo 0.9.5 linux-x86_64") const;
  // The signature of an older release shown with the trusted comment of the
  // default one: a comment other than the one signed.
  std::string sign_with_forged_comment(std::string_view bytes) const;

 private:
  std::string sign_text(std::string_view bytes, bool prehashed, const std::string& signed_comment,
                        const std::string& shown_comment) const;
  std::array<unsigned char, 8> id_{};
  std::array<unsigned char, 32> pk_{};
  std::array<unsigned char, 64> sk_{};
};

// The bytes of a file; empty when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& p);

}  // namespace tv::test
