/*
 * A local HTTPS file host and an Ed25519 test signing key for the updater tests. LocalHttpsHost
 * makes certificates with mkcerts.sh, starts https_files.py, learns its port from one "PORT <n>"
 * line, serves what put and remove place under `dir`/site, and reads the server's request log
 * back. TestUpdateKey writes its public key and signatures as base64 of line-based text whose
 * fields are base64 themselves.
 */
#include "support/update_host.h"

#include "support/served_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tv::test {

namespace fs = std::filesystem;

namespace {

std::string b64(const unsigned char* p, size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the terminating NUL; cutting at strlen removes it.
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string b64(std::string_view s) {
  return b64(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::string key_id_hex(const std::array<unsigned char, 8>& id) {
  std::string out;
  // Bytes go from last to first, so id {01,02,…,08} gives "0807060504030201".
  for (size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

}  // namespace

std::string read_file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

LocalHttpsHost::LocalHttpsHost(const fs::path& dir, const std::vector<std::string>& names)
    : dir_(dir) {
  fs::create_directories(dir_ / "site");
  // The script runs under `timeout 60` with its error output discarded; a nonzero exit leaves
  // port_ 0, so ok() is false.
  std::string cmd = fmt::format("timeout 60 sh '{}/tests/harness/mkcerts.sh' '{}'", TARVELO_SOURCE_DIR,
                                dir_.string());
  for (const auto& n : names) cmd += " '" + n + "'";
  cmd += " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) {
    problem_ = "mkcerts.sh failed";
    return;
  }
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    problem_ = "pipe failed";
    return;
  }
  const std::string script = std::string(TARVELO_SOURCE_DIR) + "/tests/harness/https_files.py";
  const std::string site = (dir_ / "site").string(), chain = (dir_ / "server-chain.pem").string(),
                    key = (dir_ / "server.key").string(), log = (dir_ / "requests.jsonl").string();
  pid_ = fork();
  if (pid_ == 0) {
    // The server's standard input is a pipe whose write end the parent keeps in stdin_fd_ until
    // destruction.
    dup2(in[0], 0);
    dup2(out[1], 1);
    execlp("python3", "python3", script.c_str(), site.c_str(), chain.c_str(), key.c_str(),
           log.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  // "PORT <n>", bounded in time.
  std::string buf;
  const auto line = read_line(out[0], buf, std::chrono::steady_clock::now() + std::chrono::seconds(20));
  close(out[0]);
  // atoi stops at the first non-digit; no line, another line or a number of 0 or less leaves port_
  // 0, and problem_ then holds the line or the partial output.
  if (line && line->rfind("PORT ", 0) == 0) port_ = std::atoi(line->c_str() + 5);
  if (port_ <= 0) problem_ = "the HTTPS host did not start: " + line.value_or(buf);
}

LocalHttpsHost::~LocalHttpsHost() {
  // Standard input is closed before the SIGTERM; waitpid then reaps the server.
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string LocalHttpsHost::route(const std::string& name) const {
  return fmt::format("{}:443:127.0.0.1:{}", name, port_);
}

void LocalHttpsHost::put(const std::string& rel, std::string_view bytes) const {
  const fs::path p = dir_ / "site" / rel;
  fs::create_directories(p.parent_path());
  // Missing folders are made first, and an existing file is overwritten.
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                             static_cast<std::streamsize>(bytes.size()));
}

void LocalHttpsHost::remove(const std::string& rel) const {
  std::error_code ec;
  // The error_code form makes removing an absent file a no-op.
  fs::remove(dir_ / "site" / rel, ec);
}

std::vector<HostRequest> LocalHttpsHost::requests() const {
  std::vector<HostRequest> out;
  std::ifstream in(dir_ / "requests.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // Unparsable lines are skipped; an accept that is not a string reads as "".
    if (j.is_discarded()) continue;
    out.push_back({j.value("path", ""), j["accept"].is_string() ? j["accept"].get<std::string>() : ""});
  }
  return out;
}

TestUpdateKey::TestUpdateKey() {
  // libsodium must be initialised before key generation and randombytes_buf; failure stops the
  // test process.
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(pk_.data(), sk_.data());
  randombytes_buf(id_.data(), id_.size());
}

std::string TestUpdateKey::public_key() const {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  // The raw key is "Ed", the 8-byte id and the 32-byte public key, 42 bytes in all, base64'd as
  // the text's second line.
  raw.append(reinterpret_cast<const char*>(pk_.data()), pk_.size());
  return b64("untrusted comment: test public key " + key_id_hex(id_) + "\n" + b64(raw) + "\n");
}

std::string TestUpdateKey::sign_text(std::string_view bytes, bool prehashed,
                                     const std::string& signed_comment,
                                     const std::string& shown_comment) const {
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), nullptr, 0);
    // The 64-byte BLAKE2b hash is signed in place of the bytes, and the marker below becomes "ED".
    crypto_sign_detached(sig.data(), nullptr, hash, sizeof hash, sk_.data());
  } else {
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), sk_.data());
  }
  std::string global_msg(reinterpret_cast<const char*>(sig.data()), sig.size());
  global_msg += signed_comment;
  std::array<unsigned char, crypto_sign_BYTES> global{};
  // The second signature covers the first signature followed by signed_comment, binding that
  // comment to it.
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                       global_msg.size(), sk_.data());
  std::string line = prehashed ? "ED" : "Ed";
  line.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  line.append(reinterpret_cast<const char*>(sig.data()), sig.size());
  // Only shown_comment appears in the text, so when it differs from signed_comment the last
  // signature does not match the text shown.
  return b64("untrusted comment: signature from a test key\n" + b64(line) + "\ntrusted comment: " +
             shown_comment + "\n" + b64(global.data(), global.size()) + "\n");
}

std::string TestUpdateKey::sign(std::string_view bytes, bool prehashed,
                                const std::string& trusted_comment) const {
  return sign_text(bytes, prehashed, trusted_comment, trusted_comment);
}

std::string TestUpdateKey::sign_with_forged_comment(std::string_view bytes) const {
  // Signs the older comment but shows the default one, over the hash.
  return sign_text(bytes, true, "tarvelo 0.9.0 linux-x86_64", "tarvelo 0.9.5 linux-x86_64");
}

}  // namespace tv::test
