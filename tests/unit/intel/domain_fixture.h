#pragma once
// The public services of the domain analysis played on loopback: the two
// DNS-over-HTTPS resolvers (doh_fixture.h) and one HTTPS server that plays
// the registration data service, the web archive's capture index and the
// publisher of the popularity list.  Also ZIP archives made for the tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "doh_fixture.h"

namespace tv::test {

// One entry of a test archive.
struct ZipPart {
  std::string name;
  std::string data;
  bool deflate = true;
  bool encrypted = false;
};

// The bytes of a ZIP archive holding `parts` in order.
inline std::string make_zip(const std::vector<ZipPart>& parts) {
  TempDir dir;
  const auto path = (dir.path() / "t.zip").string();
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open");
  for (const auto& p : parts) {
    zip_source_t* src = zip_source_buffer(za, p.data.data(), p.data.size(), 0);
    const zip_int64_t i = zip_file_add(za, p.name.c_str(), src, ZIP_FL_OVERWRITE);
    if (i < 0) throw std::runtime_error("zip_file_add");
    zip_set_file_compression(za, static_cast<zip_uint64_t>(i), p.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    if (p.encrypted &&
        zip_file_set_encryption(za, static_cast<zip_uint64_t>(i), ZIP_EM_AES_256, "secret") != 0)
      throw std::runtime_error("zip_file_set_encryption");
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close");
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The list text: "rank,domain" lines.
inline std::string list_lines(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string out;
  for (const auto& [rank, domain] : rows) out += rank + "," + domain + "\n";
  return out;
}

inline std::string list_zip(const std::string& text) { return make_zip({{"top-1m.csv", text}}); }

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Sets a file's modification time to `unix_seconds`.
inline void set_mtime(const std::filesystem::path& p, int64_t unix_seconds) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(unix_seconds);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

// What one service answers: HTTP status and body, or a redirect.
struct Reply {
  int status = 404;
  std::string body;
  std::string location;  // a redirect with `status` when set
};

class DomainServices {
 public:
  DomainServices() {
    auto& s = server_.server();
    s.Get(R"(/domain/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      ++rdap_asked_;
      record("rdap " + req.matches[1].str() + " " + req.get_header_value("Accept"));
      wait_at_barrier();
      answer(res, lookup(rdap_, req.matches[1].str()));
    });
    s.Get("/cdx/search/cdx", [this](const httplib::Request& req, httplib::Response& res) {
      ++archive_asked_;
      const std::string url = req.get_param_value("url");
      record("cdx " + url + " " + req.get_param_value("limit") + " " +
             req.get_param_value("output") + " " + req.get_param_value("fl"));
      answer(res, lookup(archive_, url));
    });
    s.Get("/top-1m.csv.zip", [this](const httplib::Request& req, httplib::Response& res) {
      ++list_asked_;
      record("list ua=" + req.get_header_value("User-Agent"));
      wait_at_barrier();
      Reply r;
      std::chrono::milliseconds delay{0};
      {
        std::lock_guard lk(mu_);
        r = list_;
        delay = list_delay_;
      }
      std::this_thread::sleep_for(delay);
      answer(res, r);
    });
    server_.start();
  }

  // Connect-to entries of the services and the resolvers; the prospect's
  // own hosts go to a closed port, so no request leaves the machine.
  std::vector<std::string> routes(const DohResolvers& dns, const std::string& prospect) const {
    auto r = dns.routes();
    for (const char* h : {"rdap.org", "web.archive.org", "tranco-list.eu"}) r.push_back(server_.route(h));
    const std::string closed = std::to_string(closed_loopback_port());
    for (const auto& h : {prospect, "www." + prospect})
      for (const char* port : {"443", "80"}) r.push_back(h + ":" + port + ":127.0.0.1:" + closed);
    return r;
  }

  void set_rdap(const std::string& domain, Reply r) {
    std::lock_guard lk(mu_);
    rdap_[domain] = std::move(r);
  }
  void set_archive(const std::string& domain, Reply r) {
    std::lock_guard lk(mu_);
    archive_[domain] = std::move(r);
  }
  void set_list(Reply r, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard lk(mu_);
    list_ = std::move(r);
    list_delay_ = delay;
  }
  // From now on each request of RDAP or the list, and each caller of
  // wait_at_barrier(), waits (up to 5 s) until `n` of them have arrived;
  // only requests made at the same time pass before the time runs out.
  void barrier(int n) {
    std::lock_guard lk(mu_);
    barrier_need_ = n;
    barrier_in_ = 0;
    barrier_passed_ = 0;
  }
  // How many waiters saw all `n` arrive.
  int barrier_passed() const {
    std::lock_guard lk(mu_);
    return barrier_passed_;
  }
  void wait_at_barrier() {
    std::unique_lock lk(mu_);
    if (barrier_need_ <= 0) return;
    ++barrier_in_;
    cv_.notify_all();
    if (cv_.wait_for(lk, std::chrono::seconds(5), [this] { return barrier_in_ >= barrier_need_; }))
      ++barrier_passed_;
  }

  int rdap_asked() const { return rdap_asked_; }
  int archive_asked() const { return archive_asked_; }
  int list_asked() const { return list_asked_; }
  std::vector<std::string> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  void reset() {
    std::lock_guard lk(mu_);
    rdap_.clear();
    archive_.clear();
    list_ = {};
    list_delay_ = {};
    requests_.clear();
    rdap_asked_ = archive_asked_ = list_asked_ = 0;
    barrier_need_ = barrier_in_ = barrier_passed_ = 0;
  }

 private:
  Reply lookup(const std::map<std::string, Reply>& m, const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = m.find(key);
    return it == m.end() ? Reply{} : it->second;
  }
  static void answer(httplib::Response& res, const Reply& r) {
    if (!r.location.empty()) return res.set_redirect(r.location, r.status);
    res.status = r.status;
    res.set_content(r.body, "application/json");
  }
  void record(std::string line) {
    std::lock_guard lk(mu_);
    requests_.push_back(std::move(line));
  }
  FixtureHttpsServer server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Reply> rdap_, archive_;
  Reply list_;
  std::chrono::milliseconds list_delay_{0};
  std::vector<std::string> requests_;
  std::atomic<int> rdap_asked_{0}, archive_asked_{0}, list_asked_{0};
  int barrier_need_ = 0, barrier_in_ = 0, barrier_passed_ = 0;
};

// A suite whose tests share the two resolvers and the domain services,
// started once for the suite.
class DomainServicesSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dns_ = new DohResolvers();
    services_ = new DomainServices();
  }
  static void TearDownTestSuite() {
    delete services_;
    services_ = nullptr;
    delete dns_;
    dns_ = nullptr;
  }
  static inline DohResolvers* dns_ = nullptr;
  static inline DomainServices* services_ = nullptr;
};

}  // namespace tv::test
