#include "intel/list_rank.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <vector>

#include "core/files.h"
#include "core/settings.h"
#include "platform/http_agent.h"

namespace tv {

namespace {

struct ZipDiscard {
  void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};
struct ZipSourceFree {
  void operator()(zip_source_t* s) const noexcept { zip_source_free(s); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;
using ZipEntry = std::unique_ptr<zip_file_t, ZipFileClose>;
using ZipSource = std::unique_ptr<zip_source_t, ZipSourceFree>;

uint64_t little_endian(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The number of entries the archive in `f` declares at its end (the larger
// of the classic and the 64-bit end record); none when no end record is
// found.  Reads only the end of the file; the stream is left rewound.
std::optional<uint64_t> declared_entries(FILE* f) {
  constexpr long kEocd = 22, kMaxComment = 65535, kLocator = 20;
  if (std::fseek(f, 0, SEEK_END) != 0) return std::nullopt;
  const long size = std::ftell(f);
  if (size < kEocd) return std::nullopt;
  const long tail_len = std::min(size, kEocd + kMaxComment + kLocator);
  std::vector<unsigned char> tail(static_cast<size_t>(tail_len));
  if (std::fseek(f, size - tail_len, SEEK_SET) != 0 ||
      std::fread(tail.data(), 1, tail.size(), f) != tail.size())
    return std::nullopt;
  std::rewind(f);
  for (long i = tail_len - kEocd; i >= 0; --i) {
    const unsigned char* e = tail.data() + i;
    if (little_endian(e, 4) != 0x06054b50) continue;
    uint64_t count = std::max(little_endian(e + 8, 2), little_endian(e + 10, 2));
    if (i >= kLocator && little_endian(e - kLocator, 4) == 0x07064b50) {
      // A 64-bit end record: its count is at offset 32 of that record.
      const uint64_t at = little_endian(e - kLocator + 8, 8);
      unsigned char rec[40];
      if (at > static_cast<uint64_t>(size) - sizeof rec ||
          std::fseek(f, static_cast<long>(at), SEEK_SET) != 0 ||
          std::fread(rec, 1, sizeof rec, f) != sizeof rec || little_endian(rec, 4) != 0x06064b50)
        return std::nullopt;
      std::rewind(f);
      count = std::max({count, little_endian(rec + 24, 8), little_endian(rec + 32, 8)});
    }
    return count;
  }
  return std::nullopt;
}

// Opens the archive in the file at `path` read-only.  The archive reads
// through the descriptor opened here, so a list renamed over `path` later
// does not change what this archive sees.
ZipArchive open_list_archive(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return nullptr;
  const auto entries = declared_entries(f);
  if (!entries || *entries > kRankListMaxEntries) {
    std::fclose(f);
    return nullptr;
  }
  zip_error_t err;
  zip_error_init(&err);
  // The source owns the stream from here on, and closes it when freed.
  ZipSource src(zip_source_filep_create(f, 0, -1, &err));
  if (!src) {
    std::fclose(f);
    zip_error_fini(&err);
    return nullptr;
  }
  ZipArchive za(zip_open_from_source(src.get(), ZIP_RDONLY, &err));
  zip_error_fini(&err);
  if (!za) return nullptr;
  (void)src.release();  // now owned by the archive
  return za;
}

bool has_first_entry(zip_t* za) { return zip_get_num_entries(za, 0) > 0; }

// The 30-day freshness of the cached list, by its modification time.
bool list_is_fresh(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  const int64_t now = now_unix();
  const int64_t modified = static_cast<int64_t>(st.st_mtime);
  return modified <= now && now - modified < kRankListMaxAge;
}

// Removes the download file when it goes out of scope, whatever happened.
struct PartFileRemover {
  std::filesystem::path path;
  ~PartFileRemover() { ::unlink(path.c_str()); }
};

// One download attempt into the download file, renamed over the cache file
// once it opens as an archive with an entry.  True on success.
bool download_list(const std::filesystem::path& data_dir) {
  const auto cache = data_dir / kRankListFile;
  PartFileRemover part{data_dir / kRankListPartFile};

  // The list's own client: the HTTP client's plain defaults (no user agent
  // of ours), a long whole-request bound for a file of several megabytes.
  // The download and its redirects stay on https and public addresses.
  HttpAgentSettings s;
  s.connect_timeout = std::chrono::seconds(30);
  s.request_timeout = std::chrono::seconds(120);
  s.max_redirects = 5;
  s.user_agent.clear();
  s.proxy = proxy_from_environment([](const char* n) { return std::getenv(n); });
  const HttpAgent agent = make_http_agent(std::move(s));

  // The body goes to the download file as it arrives.
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } out{::open(part.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (out.fd < 0) return false;
  HttpRequest req;
  req.url = std::string(kRankListUrl);
  req.max_body = kRankListDownloadLimit;
  req.https_only = true;
  req.public_addresses_only = true;
  // A longer body is cut at the limit; without its directory at the end it
  // then fails to open as an archive below.
  req.overflow = BodyOverflow::truncate;
  req.sink = [&out](std::string_view piece) { return write_all_to(out.fd, piece); };
  if (!agent.send(req)) return false;
  const bool synced = ::fsync(out.fd) == 0;
  const int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0 || !synced) return false;

  {
    ZipArchive za = open_list_archive(part.path);
    if (!za || !has_first_entry(za.get())) return false;
  }
  return ::rename(part.path.c_str(), cache.c_str()) == 0;
}

// One download at a time in the process.  Lookups that found the list
// stale while a download ran take its outcome: a finished attempt counts
// whether it succeeded or not, so a failing service is asked once per wave
// of lookups, not once per lookup.
std::mutex g_list_download_mu;
std::atomic<uint64_t> g_list_attempts{0};

// Brings the cached list up to date when it is missing or stale, and opens
// it for reading while no download can replace it half-way.
ZipArchive ensure_and_open_list(const std::filesystem::path& data_dir) {
  const auto cache = data_dir / kRankListFile;
  const uint64_t seen = g_list_attempts.load();
  std::lock_guard lk(g_list_download_mu);
  if (g_list_attempts.load() == seen && !list_is_fresh(cache)) {
    (void)download_list(data_dir);
    g_list_attempts.fetch_add(1);
  }
  return open_list_archive(cache);
}

ListRank scan_first_entry(zip_t* za, std::string_view domain) {
  if (!has_first_entry(za)) return ListRank::unavailable();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, 0, 0, &st) == 0 && (st.valid & ZIP_STAT_ENCRYPTION_METHOD) &&
      st.encryption_method != ZIP_EM_NONE)
    return ListRank::unavailable();
  ZipEntry entry(zip_fopen_index(za, 0, 0));
  if (!entry) return ListRank::unavailable();

  RankListScanner scanner(domain);
  static constexpr size_t kChunk = 64 * 1024;
  auto buf = std::make_unique<char[]>(kChunk);
  while (true) {
    const zip_int64_t n = zip_fread(entry.get(), buf.get(), kChunk);
    // A damaged stream (also a checksum that does not match at the end).
    if (n < 0) return ListRank::not_listed();
    if (n == 0) break;
    if (auto r = scanner.feed(std::string_view(buf.get(), static_cast<size_t>(n)))) return *r;
  }
  return scanner.finish();
}

bool is_ascii_only(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

bool is_valid_utf8(std::string_view s) {
  if (is_ascii_only(s)) return true;
  RankListScanner::Utf8State c;
  c.take(s);
  return c.valid_end();
}

// The rank field: decimal digits with one optional leading "+", at most
// 4294967295.
std::optional<uint32_t> parse_rank_field(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

void RankListScanner::Utf8State::take(std::string_view s) {
  for (char ch : s) {
    if (bad) return;
    const auto b = static_cast<unsigned char>(ch);
    if (need == 0) {
      if (b < 0x80) continue;
      lo = 0x80, hi = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) need = 1;
      else if (b == 0xE0) need = 2, lo = 0xA0;
      else if (b == 0xED) need = 2, hi = 0x9F;
      else if (b >= 0xE1 && b <= 0xEF) need = 2;
      else if (b == 0xF0) need = 3, lo = 0x90;
      else if (b >= 0xF1 && b <= 0xF3) need = 3;
      else if (b == 0xF4) need = 3, hi = 0x8F;
      else bad = true;
    } else if (b < lo || b > hi) {
      bad = true;
    } else {
      --need;
      lo = 0x80, hi = 0xBF;
    }
  }
}

std::optional<ListRank> RankListScanner::line(std::string_view l) const {
  while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (!is_valid_utf8(l)) return ListRank::not_listed();
  const size_t comma = l.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  if (l.substr(comma + 1) != domain_) return std::nullopt;
  if (auto rank = parse_rank_field(l.substr(0, comma))) return ListRank::ranked(*rank);
  return ListRank::not_listed();
}

void RankListScanner::append(std::string_view piece) {
  if (overlong_) {
    overlong_utf8_.take(piece);
  } else if (pending_.size() + piece.size() <= limit_) {
    pending_.append(piece);
  } else {
    overlong_ = true;
    overlong_utf8_ = Utf8State();
    overlong_utf8_.take(pending_);
    overlong_utf8_.take(piece);
    pending_ = std::string();
  }
}

std::optional<ListRank> RankListScanner::end_pending() {
  std::optional<ListRank> r;
  if (overlong_) {
    // Too long to name any host: passed over, but one that is not valid
    // UTF-8 ends the scan as any such line does.
    if (!overlong_utf8_.valid_end()) r = ListRank::not_listed();
  } else {
    r = line(pending_);
  }
  pending_.clear();
  overlong_ = false;
  return r;
}

std::optional<ListRank> RankListScanner::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
    if (!nl) {
      append(chunk);
      return std::nullopt;
    }
    const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - chunk.data());
    std::optional<ListRank> r;
    if (pending_.empty() && !overlong_ && n <= limit_) {
      // The common case: the whole line lies in this chunk.
      r = line(chunk.substr(0, n));
    } else {
      append(chunk.substr(0, n));
      r = end_pending();
    }
    if (r) return r;
    chunk.remove_prefix(n + 1);
  }
  return std::nullopt;
}

ListRank RankListScanner::finish() {
  if (!pending_.empty() || overlong_)
    if (auto r = end_pending()) return *r;
  return ListRank::not_listed();
}

ListRank rank_in_list_archive(const std::filesystem::path& path, std::string_view domain) {
  ZipArchive za = open_list_archive(path);
  if (!za) return ListRank::unavailable();
  return scan_first_entry(za.get(), domain);
}

ListRank fetch_list_rank(const std::filesystem::path& data_dir, const std::string& domain) {
  ZipArchive za = ensure_and_open_list(data_dir);
  if (!za) return ListRank::unavailable();
  return scan_first_entry(za.get(), domain);
}

}  // namespace tv
