#pragma once
// The popularity rank of a domain in the published top-one-million list.
// The list is the publisher's ZIP archive, kept in the data folder and
// downloaded again when it is 30 days old; every lookup streams the first
// entry of the archive and stops at the first line that names the domain.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tv {

inline constexpr std::string_view kRankListFile = "tranco-top-1m.csv.zip";
inline constexpr std::string_view kRankListPartFile = "tranco-top-1m.csv.zip.part";
inline constexpr std::string_view kRankListUrl = "https://tranco-list.eu/top-1m.csv.zip";
inline constexpr int64_t kRankListMaxAge = 2'592'000;  // 30 days, in seconds
inline constexpr size_t kRankListDownloadLimit = 64 * 1024 * 1024;
// A list line holds a rank and a host name; a line longer than this cannot
// name any host and is passed over without being kept whole.
inline constexpr size_t kRankLineLimit = 64 * 1024;
// The list is one entry.  The archive reader keeps its whole directory in
// memory (some 300 bytes an entry), so an archive that declares more
// entries than this is refused before it is opened.
inline constexpr uint64_t kRankListMaxEntries = 64;

struct ListRank {
  enum class Kind { ranked, not_listed, unavailable };
  Kind kind = Kind::unavailable;
  uint32_t position = 0;  // with ranked: 1 is the most popular domain

  static ListRank ranked(uint32_t p) { return {Kind::ranked, p}; }
  static ListRank not_listed() { return {Kind::not_listed, 0}; }
  static ListRank unavailable() { return {Kind::unavailable, 0}; }
  bool operator==(const ListRank&) const = default;
};

// Reads the list's text as it arrives, in pieces of any size, one line at a
// time: a line ends at a line feed, trailing carriage returns are dropped,
// and the first line whose text after its first comma is the domain (byte
// for byte) decides.  At most `limit` bytes of one line are kept.
class RankListScanner {
 public:
  explicit RankListScanner(std::string_view domain, size_t limit = kRankLineLimit)
      : domain_(domain), limit_(limit) {}
  // The result once a line decides it: Ranked, or NotListed for a line that
  // is not valid UTF-8 or a rank field that is no number.
  std::optional<ListRank> feed(std::string_view chunk);
  // The end of the text: the last line without a line feed, then NotListed.
  ListRank finish();
  // Memory held for the line in progress (never much above the limit).
  size_t kept_bytes() const { return pending_.capacity(); }

  // Incremental UTF-8 validation of bytes that may arrive in pieces.
  struct Utf8State {
    int need = 0;  // continuation bytes still expected
    unsigned char lo = 0x80, hi = 0xBF;
    bool bad = false;
    void take(std::string_view s);
    bool valid_end() const { return !bad && need == 0; }
  };

 private:
  std::optional<ListRank> line(std::string_view l) const;
  void append(std::string_view piece);
  std::optional<ListRank> end_pending();

  std::string domain_;
  size_t limit_;
  std::string pending_;  // the start of a line that continues in the next piece
  // A line past the limit is only checked for UTF-8, not kept.
  bool overlong_ = false;
  Utf8State overlong_utf8_;
};

// The rank of `domain` (a registrable domain in lower case).  Downloads the
// list first when the cached archive is missing, 30 days old or dated in
// the future; one download at a time in the process, and lookups that
// waited for a download use its outcome instead of trying again.  Blocks
// for at most the download's time-out and one scan; never fails.
ListRank fetch_list_rank(const std::filesystem::path& data_dir, const std::string& domain);

// The rank of `domain` in the archive at `path`, without any download:
// Unavailable when the file or archive does not open, has no entry or more
// than kRankListMaxEntries, or its first entry is encrypted.
ListRank rank_in_list_archive(const std::filesystem::path& path, std::string_view domain);

}  // namespace tv
