// Times the domain analysis:
//   1. the popularity rank lookup on a list of one million lines (the
//      archive streamed from disk on every lookup): a domain near the top,
//      one in the middle, the last line, and a domain not listed (a full
//      scan); target 150 ms;
//   2. a whole analysis ("domain_info" with force) against local HTTPS
//      fixtures playing the resolvers, RDAP, the web archive and the list
//      publisher (testing build only: it routes through the test seam).
// Prints figures; never fails the build.
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "intel/domain.h"
#include "intel/list_rank.h"

#ifdef TARVELO_TESTING
#include "support/https_fixture.h"
#include "support/test_support.h"
#endif

using namespace tv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds since t0 on the steady clock, as a fractional double so that sub-millisecond
// lookups still show.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Builds a CSV of `lines` rows of the form "rank,domain", with ranks starting at 1. Reserving 24
// bytes per row only sizes the buffer up front. Row 3, for example, is 3 * 7919 % 1000003 = 23757
// with 3 % 3 == 0, so it reads "3,site-23757.co.id"; rows whose rank is not a multiple of 3 end in
// ".com".
std::string list_text(size_t lines) {
  std::string out;
  out.reserve(lines * 24);
  for (size_t i = 1; i <= lines; ++i) {
    out += std::to_string(i);
    out += ",site-";
    out += std::to_string(i * 7919 % 1000003);
    out += i % 3 ? ".com\n" : ".co.id\n";
  }
  return out;
}

// Writes `text` as the single entry top-1m.csv of a new archive at `path`, replacing any old file.
// Returns false when open, add or close fails.
bool write_zip(const fs::path& path, const std::string& text) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return false;
  // With a zero free flag, libzip neither copies nor frees the buffer and reads it when the
  // archive closes, so `text` must stay alive through zip_close.
  zip_source_t* src = zip_source_buffer(za, text.data(), text.size(), 0);
  if (zip_file_add(za, "top-1m.csv", src, 0) < 0) {
    zip_discard(za);
    return false;
  }
  return zip_close(za) == 0;
}

// Repeats list_text's formula, so the probe for rank i is exactly the domain written on line i.
// For example, domain_at(10) is "site-79190.com".
std::string domain_at(size_t i) {
  return "site-" + std::to_string(i * 7919 % 1000003) + (i % 3 ? ".com" : ".co.id");
}

// Writes a million-line archive into `dir`, then times four lookups in it, seven times each.
void bench_rank(const fs::path& dir) {
  constexpr size_t kLines = 1'000'000;
  const std::string text = list_text(kLines);
  const fs::path zip = dir / "tranco-top-1m.csv.zip";
  if (!write_zip(zip, text)) {
    std::printf("rank lookup: could not write the archive\n");
    return;
  }
  std::printf("rank lookup on %zu lines (%.1f MB text, %.1f MB archive)\n", kLines,
              static_cast<double>(text.size()) / 1e6, static_cast<double>(fs::file_size(zip)) / 1e6);
  struct Probe {
    const char* what;
    std::string domain;
  };
  for (const auto& p : {Probe{"rank 10", domain_at(10)}, Probe{"rank 500000", domain_at(500'000)},
                        Probe{"rank 1000000 (last line)", domain_at(kLines)},
                        Probe{"not listed (whole list)", "not-in-the-list.example"}}) {
    // Seven sorted runs put the median at index 3, the minimum at 0 and the maximum at 6. `r`
    // keeps the last lookup's answer for the printout.
    std::vector<double> runs;
    ListRank r;
    for (int i = 0; i < 7; ++i) {
      const auto t0 = Clock::now();
      r = rank_in_list_archive(zip, p.domain);
      runs.push_back(ms_since(t0));
    }
    std::sort(runs.begin(), runs.end());
    // The "ranked" text is a temporary string; its c_str stays valid until the end of this printf
    // call.
    std::printf("  %-26s median %7.1f ms  min %7.1f ms  max %7.1f ms  (%s)\n", p.what, runs[3],
                runs[0], runs[6],
                r.kind == ListRank::Kind::ranked ? ("ranked " + std::to_string(r.position)).c_str()
                                                 : r.kind == ListRank::Kind::not_listed ? "not listed"
                                                                                        : "unavailable");
  }
}

#ifdef TARVELO_TESTING
void bench_analysis(const fs::path& dir) {
  test::clear_proxy_environment();
  test::FixtureHttpsServer services;
  auto& s = services.server();
  const json mx = {{"Status", 0}, {"Answer", {{{"type", 15}, {"data", "10 mx.contoh.co.id."}}}}};
  // One handler serves both resolver paths with the same fixed answer, so either query route
  // returns a record.
  auto doh = [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(mx.dump(), "application/dns-json");
  };
  s.Get("/dns-query", doh);
  s.Get("/resolve", doh);
  s.Get(R"(/domain/(.*))", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"events":[{"eventAction":"registration","eventDate":"2010-06-01T12:00:00Z"}]})",
                    "application/rdap+json");
  });
  s.Get("/cdx/search/cdx", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"([["timestamp"],["20120304050607"]])", "application/json");
  });
  // The served list is the same million-line text. It is written to disk and read back whole, so
  // the handler can hand out the archive bytes.
  std::string zip_bytes;
  {
    const fs::path z = dir / "served.zip";
    write_zip(z, list_text(1'000'000));
    std::ifstream in(z, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    zip_bytes = ss.str();
  }
  s.Get("/top-1m.csv.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(zip_bytes, "application/zip");
  });
  services.start();
  std::vector<std::string> routes;
  // Routes each public host the analysis calls to the local fixture server.
  for (const char* h : {"cloudflare-dns.com", "dns.google", "rdap.org", "web.archive.org", "tranco-list.eu"})
    routes.push_back(services.route(h));
  const std::string closed = std::to_string(test::closed_loopback_port());
  // Points the two site names at a loopback port from closed_loopback_port, so the site scan
  // reaches nothing; the printout calls this the empty scan.
  for (const char* h : {"contoh.co.id", "www.contoh.co.id"}) routes.push_back(std::string(h) + ":443:127.0.0.1:" + closed);
  test::HttpRoutes routed(routes);

  const fs::path data = dir / "data";
  fs::create_directories(data);
  auto st = test::open_app_state_for_testing(data);
  // Times one domain_info call for the fixed address, with `force` passed through. A failed call
  // is printed, but its time is still returned and counted.
  auto once = [&](bool force) {
    const auto t0 = Clock::now();
    auto r = domain_info(*st, "budi@contoh.co.id", force);
    const double ms = ms_since(t0);
    if (!r) std::printf("  analysis failed: %s\n", r.error().c_str());
    return ms;
  };
  std::printf("whole analysis against local fixtures (site scan: the empty scan)\n");
  std::printf("  first, with the list download (%.1f MB)  %7.1f ms\n",
              static_cast<double>(zip_bytes.size()) / 1e6, once(true));
  std::vector<double> runs;
  for (int i = 0; i < 7; ++i) runs.push_back(once(true));
  std::sort(runs.begin(), runs.end());
  std::printf("  forced, list cached          median %7.1f ms  min %7.1f ms  max %7.1f ms\n", runs[3],
              runs[0], runs[6]);
  std::printf("  from the 14-day cache                %7.3f ms\n", once(false));
}
#endif

}  // namespace

int main() {
  // Each run gets its own scratch folder, named with the process id. The folder is removed at the
  // end using an error code, so a failed removal never throws and main still returns 0.
  const fs::path dir = fs::temp_directory_path() / ("tarvelo-domain-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  bench_rank(dir);
#ifdef TARVELO_TESTING
  bench_analysis(dir);
#else
  std::printf("whole analysis: needs the testing build (the fixtures are routed through its test seam)\n");
#endif
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
