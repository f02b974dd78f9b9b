#include "platform/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>

#include "core/curl.h"
#include "core/files.h"
#include "core/json.h"
#include "platform/autostart.h"
#include "platform/http_agent.h"
#include "platform/update_signature.h"

namespace tv {

namespace fs = std::filesystem;

namespace {

// The base64 of the program's public key text ("untrusted comment: ..."
// and the Ed25519 key line).  A public key is no secret: it only lets the
// program recognise builds signed with the maker's secret key.
constexpr const char* kBuiltinPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzk3NkM1NDJBNzgxMDA3RApSV1I5QUlHblFzVjJ5"
    "WkZuWG02S3g4OUR6cndWUnNTSTcySmUweUxKZVp1MmtxaU4rOGpPVm93NQo=";

constexpr size_t kMaxManifestBytes = 1024 * 1024;
constexpr size_t kMaxBuildBytes = 512ull * 1024 * 1024;
// The download of a build: no byte for this long ends it, and so does the
// whole taking longer than the outer bound.
constexpr std::chrono::milliseconds kBuildStall{30'000};
constexpr std::chrono::milliseconds kBuildTotal{30 * 60'000};

// The update host is asked as "Tarvelo", over https only; a status of 400
// or above is the updater's to describe.
HttpAgent update_agent(std::chrono::milliseconds timeout) {
  HttpAgentSettings s;
  s.proxy = proxy_from_environment([](const char* n) { return std::getenv(n); });
  s.connect_timeout = timeout;
  s.request_timeout = timeout;
  s.max_redirects = 5;
  s.user_agent = "Tarvelo";
  return make_http_agent(std::move(s));
}

// Every step of the manifest's and the build's requests, redirects included,
// stays on https and on public addresses: an update host (or the address
// the user set) that sends the request on to this machine or the networks
// around it gets no connection there.
HttpRequest update_request(std::string url, std::string accept, size_t max_body) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = {{"Accept", std::move(accept)}};
  r.max_body = max_body;
  r.https_only = true;
  r.public_addresses_only = true;
  r.error_status = ErrorStatus::reply;
  return r;
}

#ifdef TARVELO_TESTING
std::mutex g_key_mu;
std::string g_test_key;
#endif

std::string sys_text(int err) { return std::system_category().message(err); }

// ---- semantic versions ------------------------------------------------------

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; none for a release
};

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool identifier_ok(std::string_view s) {
  return !s.empty() &&
         s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
             std::string_view::npos;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

Result<Version> parse_version(std::string_view text) {
  auto bad = [&] { return failf("`{}` is not a semantic version", text); };
  std::string_view s = text;
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    for (auto id : split_dots(s.substr(plus + 1)))
      if (!identifier_ok(id)) return bad();
    s = s.substr(0, plus);
  }
  Version v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(s.substr(dash + 1))) {
      if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return bad();
      v.pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  auto core = split_dots(s);
  if (core.size() != 3) return bad();
  uint64_t* out[3] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    const auto p = core[i];
    if (!all_digits(p) || (p.size() > 1 && p[0] == '0')) return bad();
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), *out[i]);
    if (ec != std::errc() || end != p.data() + p.size()) return bad();
  }
  return v;
}

int compare_identifiers(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers sort first
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_parsed(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;  // a release is newer than its pre-releases
  }
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (int c = compare_identifiers(a.pre[i], b.pre[i])) return c;
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// The release a build was signed as: the signature's trusted comment names
// it, so a correctly signed older build cannot be offered under a newer
// version's name, and only a version newer than the running one is put in
// place.
Status check_signed_release(const UpdateSignature& sig, const std::string& version,
                            const std::string& current) {
  auto newer = compare_versions(version, current);
  if (!newer || *newer <= 0)
    return failf("versi {} tidak lebih baru dari versi yang terpasang ({}).", version, current);
  if (sig.trusted_comment != fmt::format("tarvelo {} {}", version, kUpdatePlatform))
    return failf("tanda tangannya bukan untuk Tarvelo {} {}.", version, kUpdatePlatform);
  return {};
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// ---- files ------------------------------------------------------------------

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Replaces the process image with `target`; returns only when that failed,
// with the reason.
std::string exec_program(const InstallTarget& target) {
  std::fflush(nullptr);
  // Nothing of this process leaks into the new one: its database, bridge
  // socket and single-instance lock close as the image is replaced.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
      int fd = -1;
      const std::string name = e.path().filename().string();
      std::from_chars(name.data(), name.data() + name.size(), fd);
      if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  std::vector<char*> argv;
  for (const auto& a : target.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execv(target.exe.c_str(), argv.data());
  return sys_text(errno);
}

}  // namespace

const std::vector<std::string>& builtin_update_endpoints() {
  static const std::vector<std::string> endpoints = {
      "https://update.quenmark.com/tarvelo/latest.json",
      "https://quenmark.github.io/tarvelo-update/latest.json",
  };
  return endpoints;
}

std::vector<std::string> update_hosts() {
  std::vector<std::string> out;
  for (const auto& e : builtin_update_endpoints()) out.push_back(e.substr(0, e.rfind('/')));
  return out;
}

std::string update_public_key() {
#ifdef TARVELO_TESTING
  std::lock_guard lk(g_key_mu);
  if (!g_test_key.empty()) return g_test_key;
#endif
  return kBuiltinPublicKey;
}

#ifdef TARVELO_TESTING
void set_update_public_key_for_testing(std::string base64_text) {
  std::lock_guard lk(g_key_mu);
  g_test_key = std::move(base64_text);
}
#endif

Result<int> compare_versions(std::string_view a, std::string_view b) {
  TV_ASSIGN(auto va, parse_version(a));
  TV_ASSIGN(auto vb, parse_version(b));
  return compare_parsed(va, vb);
}

Status check_update_url(const std::string& url) {
  CurlUrl u(curl_url());
  if (!u) return fail("libcurl could not allocate a URL");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return {};
}

std::string fill_endpoint(std::string url, std::string_view current_version) {
  replace_all(url, "{{current_version}}", current_version);
  replace_all(url, "{{target}}", "linux");
  replace_all(url, "{{arch}}", "x86_64");
  replace_all(url, "{{bundle_type}}", "bin");
  return url;
}

Result<std::optional<PendingUpdate>> read_manifest(std::string_view text,
                                                   const std::string& current_version) {
  auto invalid = [](const std::string& why) { return failf("the manifest is not valid: {}", why); };
  auto parsed = parse_json_strict(text);
  if (!parsed) return invalid(parsed.error());
  auto m = RecordReader::open(*parsed, "manifest", {"version", "notes", "pub_date", "platforms"});
  if (!m || !parsed->is_object()) return invalid(m ? "not an object" : m.error());
  auto version = m->str("version");
  if (!version) return invalid(version.error());
  auto notes = m->opt_str("notes");
  if (!notes) return invalid(notes.error());
  auto date = m->opt_str("pub_date");
  if (!date) return invalid(date.error());
  auto platforms = m->raw("platforms");
  if (!platforms) return invalid(platforms.error());
  if (!*platforms || !(*platforms)->is_object()) return invalid("`platforms` is not an object");

  auto newer = compare_versions(*version, current_version);
  if (!newer) return invalid(newer.error());
  if (*newer <= 0) return std::optional<PendingUpdate>();

  auto entry = (*platforms)->find(kUpdatePlatform);
  if (entry == (*platforms)->end())
    return failf("the release {} has no build for {}", *version, kUpdatePlatform);
  auto e = RecordReader::open(*entry, "platform", {"url", "signature"});
  if (!e || !entry->is_object()) return invalid(fmt::format("`{}` is not an object", kUpdatePlatform));
  auto url = e->str("url");
  if (!url) return invalid(url.error());
  auto signature = e->str("signature");
  if (!signature) return invalid(signature.error());
  if (url->rfind("https://", 0) != 0 || !check_update_url(*url))
    return invalid(fmt::format("the build's address is not an https address: {}", *url));

  PendingUpdate p;
  p.info.version = *version;
  p.info.current = current_version;
  p.info.notes = notes->value_or("");
  p.info.date = *date;
  p.url = *url;
  p.signature = *signature;
  return std::optional<PendingUpdate>(std::move(p));
}

Result<InstallTarget> running_program() {
  TV_ASSIGN(const std::string name, own_executable());
  const fs::path exe(name);
  const std::string deleted = " (deleted)";
  if (name.size() > deleted.size() && name.ends_with(deleted))
    return failf("the running program's file {} is gone", name.substr(0, name.size() - deleted.size()));
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  InstallTarget t;
  t.exe = exe;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    t.args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (t.args.empty()) t.args.push_back(exe.string());
  return t;
}

fs::path previous_program_path(const fs::path& exe) {
  return exe.parent_path() / ("." + exe.filename().string() + ".old");
}

std::string update_download_prefix(const fs::path& exe) {
  return "." + exe.filename().string() + ".update-";
}

void remove_update_leftovers(const fs::path& exe) {
  const std::string prefix = update_download_prefix(exe);
  DIR* dir = ::opendir(exe.parent_path().c_str());
  if (!dir) return;
  const int dfd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    // Only a regular file of this user, never what a link points to.
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    // An installation in progress holds its download locked.
    const int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlinkat(dfd, e->d_name, 0);
    ::close(fd);
  }
  ::closedir(dir);
}

void tidy_program_folder() {
  auto exe = own_executable();
  if (!exe) return;
  std::error_code ec;
  fs::remove(previous_program_path(*exe), ec);
  remove_update_leftovers(*exe);
}

Result<Updater> Updater::prepare(UpdaterConfig config) {
  auto key = parse_update_public_key(config.public_key);
  if (!key) return failf("the updater's public key cannot be read: {}", key.error());
  return Updater(std::move(config));
}

Result<std::optional<PendingUpdate>> Updater::check() const {
  std::string last_error = "no update endpoint";
  // What an endpoint that did answer said of its manifest tells more than
  // another endpoint's failure to answer.
  std::optional<std::string> manifest_error;
  const HttpAgent agent = update_agent(config_.timeout);
  for (const auto& endpoint : config_.endpoints) {
    HttpRequest req = update_request(fill_endpoint(endpoint, config_.current_version),
                                     "application/json", kMaxManifestBytes);
    req.stall = config_.timeout;
    auto reply = agent.send(req);
    if (!reply) {
      last_error = reply.error();
      continue;
    }
    if (reply->status < 200 || reply->status >= 300) {
      last_error = fmt::format("the update server answered with status {}", reply->status);
      continue;
    }
    auto release = read_manifest(reply->body, config_.current_version);
    if (release) return release;
    if (!manifest_error) manifest_error = release.error();
  }
  return fail(manifest_error.value_or(last_error));
}

Status Updater::install(const PendingUpdate& release, const InstallTarget& target) const {
  TV_ASSIGN(auto key, parse_update_public_key(config_.public_key));
  TV_ASSIGN(auto sig, parse_update_signature(release.signature));
  // A signature by another key cannot match: refused before any download.
  TV_TRY(check_signature_envelope(sig, key));
  TV_TRY(check_signed_release(sig, release.info.version, config_.current_version));

  struct stat st {};
  if (::stat(target.exe.c_str(), &st) != 0)
    return failf("the running program {} cannot be read: {}", target.exe.string(), sys_text(errno));
  if (!S_ISREG(st.st_mode)) return failf("the running program {} is not a file", target.exe.string());
  const fs::path dir = target.exe.parent_path();

  // The build is written beside the program, so the rename that puts it in
  // place stays in one file system; it is removed again unless it gets there.
  auto part = TempFile::create(dir.string(), update_download_prefix(target.exe), "", 0600);
  if (!part)
    return failf("the new version cannot be written next to {}: {}", target.exe.string(), part.error());
  // Held while the download is in use, so that a program starting meanwhile
  // does not take it for the leftover of an installation cut off.
  (void)::flock(part->fd(), LOCK_EX | LOCK_NB);

  HttpRequest req = update_request(release.url, "application/octet-stream", kMaxBuildBytes);
  req.timeout = kBuildTotal;
  req.stall = kBuildStall;
  req.sink = [fd = part->fd()](std::string_view piece) -> Status {
    if (auto w = write_all_to(fd, piece); !w)
      return failf("the download cannot be written: {}", w.error());
    return {};
  };
  TV_ASSIGN(auto reply, update_agent(config_.timeout).send(req));
  if (reply.status < 200 || reply.status >= 300)
    return failf("Download request failed with status: {}", reply.status);
  if (::fsync(part->fd()) != 0) return failf("the download cannot be saved: {}", sys_text(errno));

  TV_TRY(verify_update_file(part->fd(), reply.body_bytes, sig, key));

  // Only now is the file made executable and put in place.
  if (::fchmod(part->fd(), (st.st_mode & 0777) | S_IRUSR | S_IXUSR) != 0 || ::fsync(part->fd()) != 0)
    return failf("the new version cannot be prepared: {}", sys_text(errno));
  if (auto closed = part->close(); !closed)
    return failf("the new version cannot be prepared: {}", closed.error());

  // The old executable stays under a second name until the new one runs.
  const fs::path previous = previous_program_path(target.exe);
  if (::unlink(previous.c_str()) != 0 && errno != ENOENT)
    return failf("{} cannot be removed: {}", previous.string(), sys_text(errno));
  if (::link(target.exe.c_str(), previous.c_str()) != 0)
    return failf("the running program cannot be kept as {}: {}", previous.string(), sys_text(errno));
  if (::rename(part->path().c_str(), target.exe.c_str()) != 0) {
    const int err = errno;
    ::unlink(previous.c_str());
    return failf("the new version cannot replace {}: {}", target.exe.string(), sys_text(err));
  }
  part->keep();
  sync_folder(dir);

  std::string why = "not started";
  target.around_restart([&] { why = exec_program(target); });
  // Still here: the new program did not start; the old one goes back.
  ::rename(previous.c_str(), target.exe.c_str());
  sync_folder(dir);
  return failf("the new version cannot be started: {}", why);
}

}  // namespace tv
