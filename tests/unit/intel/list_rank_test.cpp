// The popularity rank lookup: the line rules of the list, the archive
// cases, and the cached list with its download from a loopback publisher.
#include "domain_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/settings.h"
#include "intel/list_rank.h"

using namespace tv;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kDay = 86'400;

// Feeds the text in pieces of piece bytes and returns at the first piece that decides the rank.
// Otherwise finish() decides from what remains, such as a last line without a line feed.
ListRank scan_text(std::string_view text, std::string_view domain, size_t piece) {
  RankListScanner s(domain);
  for (size_t i = 0; i < text.size(); i += piece)
    if (auto r = s.feed(text.substr(i, piece))) return *r;
  return s.finish();
}

// The strings make a failed comparison print readably. "?" covers a kind outside the three cases.
std::string describe(const ListRank& r) {
  switch (r.kind) {
    case ListRank::Kind::ranked: return "ranked " + std::to_string(r.position);
    case ListRank::Kind::not_listed: return "not listed";
    case ListRank::Kind::unavailable: return "unavailable";
  }
  return "?";
}

}  // namespace

TEST(RankListScanner, LineRulesWholeAndInPieces) {
  const ListRank kNo = ListRank::not_listed();
  struct Case {
    std::string text;
    ListRank want;
  };
  const std::vector<Case> cases = {
      {"1,google.com\n12,example.com\n13,other.com\n", ListRank::ranked(12)},
      {"+12,example.com\n", ListRank::ranked(12)},
      {"12a,example.com\n13,example.com\n", kNo},  // the first naming line decides
      {",example.com\n", kNo},
      {"+,example.com\n", kNo},
      {"-1,example.com\n", kNo},
      {"4294967295,example.com\n", ListRank::ranked(4294967295u)},
      {"4294967296,example.com\n", kNo},
      {"007,example.com\n", ListRank::ranked(7)},
      {"1,www.example.com\n2,EXAMPLE.COM\n3,example.com.\n", kNo},
      {"7,example.com\r\n", ListRank::ranked(7)},
      {"7,example.com\r\r\n", ListRank::ranked(7)},
      {"5,a.com\n7,example.com", ListRank::ranked(7)},  // last line without a line feed
      {"no comma here\n7,example.com\n", ListRank::ranked(7)},
      {"7,example.com,x\n8, example.com\n", kNo},
      {"1,\xff\xfe.com\n7,example.com\n", kNo},      // invalid UTF-8 before the line
      {"1,caf\xc3\xa9.com\n7,example.com\n", ListRank::ranked(7)},  // valid UTF-8
      {"1,\xed\xa0\x80.com\n7,example.com\n", kNo},  // an encoded surrogate
      {"7,example.com\n1,\xff.com\n", ListRank::ranked(7)},  // invalid only after it
      {"", kNo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // Each text is scanned whole, one byte at a time, and in 3- and 7-byte pieces, so a line split
    // across feeds must give the same result.
    for (size_t piece : {c.text.size() + 1, size_t{1}, size_t{3}, size_t{7}})
      EXPECT_EQ(describe(scan_text(c.text, "example.com", piece)), describe(c.want)) << piece;
  }
}

TEST(RankListScanner, AHugeLineIsPassedOverWithinTheLineLimit) {
  RankListScanner s("example.com");
  // 160 pieces of 64 KiB of digits with no line feed. kept_bytes shows the scanner holds at most
  // twice kRankLineLimit however long the line grows.
  const std::string chunk(64 * 1024, '9');
  for (int i = 0; i < 160; ++i) {  // a 10 MiB line
    ASSERT_FALSE(s.feed(chunk));
    ASSERT_LE(s.kept_bytes(), 2 * kRankLineLimit);
  }
  // The over-long line ends in ",example.com", yet unlike a bad first naming line such as "12a" it
  // does not decide the result. The scan goes on to the next line and finds 7.
  EXPECT_EQ(describe(*s.feed(",example.com\n7,example.com\n")), "ranked 7");

  // Not kept, but still checked: invalid UTF-8 inside such a line ends it.
  RankListScanner bad("example.com");
  std::string long_bad(kRankLineLimit + 10, 'a');
  // The invalid byte sits past kRankLineLimit, in the part of the line that is not kept.
  long_bad[kRankLineLimit + 5] = '\xff';
  EXPECT_FALSE(bad.feed(long_bad));
  EXPECT_EQ(describe(*bad.feed("\n7,example.com\n")), "not listed");
}

TEST(RankListArchive, FirstEntryOnlyAndTheArchiveFailures) {
  test::TempDir dir;
  const auto p = dir.path() / "list.zip";
  const std::string text = test::list_lines({{"1", "google.com"}, {"12", "example.com"}});
  auto rank_of = [&](const std::string& bytes) {
    test::write_bytes(p, bytes);
    return describe(rank_in_list_archive(p, "example.com"));
  };
  // The list is read from the archive's first entry, whether that entry is compressed or stored.
  EXPECT_EQ(rank_of(test::make_zip({{"top-1m.csv", text, true}})), "ranked 12");
  EXPECT_EQ(rank_of(test::make_zip({{"top-1m.csv", text, false}})), "ranked 12") << "stored";
  EXPECT_EQ(rank_of(test::make_zip({{"readme.txt", "hello\n"}, {"top-1m.csv", text}})),
            "not listed")
      << "only the first entry is read";
  EXPECT_EQ(rank_of("1,example.com\n"), "unavailable") << "not an archive";
  // An archive without entries: only its end-of-directory record.
  EXPECT_EQ(rank_of(std::string("PK\x05\x06", 4) + std::string(18, '\0')), "unavailable");
  EXPECT_EQ(rank_of(test::make_zip({{"top-1m.csv", text, true, true}})), "unavailable")
      << "encrypted";
  fs::remove(p);
  EXPECT_EQ(describe(rank_in_list_archive(p, "example.com")), "unavailable") << "no file";

  // A damaged compressed stream before the domain's line ends the scan.
  std::string many;
  // Twenty thousand lines come before the domain's line, and XOR with 0x5A alters bytes 200 to 259
  // of the archive. The scan ends without a match, so the answer is not listed rather than
  // unavailable.
  for (int i = 1; i <= 20000; ++i) many += std::to_string(i) + ",d" + std::to_string(i) + ".com\n";
  many += "99999,example.com\n";
  std::string zip = test::make_zip({{"top-1m.csv", many, true}});
  for (size_t i = 200; i < 260; ++i) zip[i] = static_cast<char>(zip[i] ^ 0x5A);
  EXPECT_EQ(rank_of(zip), "not listed");
}

TEST(RankListArchive, AnArchiveOfManyEntriesIsRefusedBeforeItsDirectoryIsRead) {
  test::TempDir dir;
  const auto p = dir.path() / "list.zip";
  // Builds an archive whose first entry holds the list, padded with empty stored entries up to the
  // given count.
  auto archive = [](size_t entries) {
    std::vector<test::ZipPart> parts;
    parts.push_back({"top-1m.csv", test::list_lines({{"3", "example.com"}}), true});
    for (size_t i = 1; i < entries; ++i) parts.push_back({std::to_string(i), "", false});
    return test::make_zip(parts);
  };
  // An archive with kRankListMaxEntries entries is still read; one more entry makes the whole
  // archive unavailable.
  test::write_bytes(p, archive(kRankListMaxEntries));
  EXPECT_EQ(describe(rank_in_list_archive(p, "example.com")), "ranked 3");
  test::write_bytes(p, archive(kRankListMaxEntries + 1));
  EXPECT_EQ(describe(rank_in_list_archive(p, "example.com")), "unavailable");
  // Past 65535 entries the count is only in the 64-bit end record.
  test::write_bytes(p, archive(70'000));
  EXPECT_EQ(describe(rank_in_list_archive(p, "example.com")), "unavailable");
}

// Calls fetch_list_rank on a private directory, while the loopback publisher behind services_
// serves the list and counts the requests.
class RankListDownload : public test::DomainServicesSuite {
 protected:
  void SetUp() override { services_->reset(); }

  fs::path cache() const { return dir_.path() / kRankListFile; }
  fs::path part() const { return dir_.path() / kRankListPartFile; }
  std::string rank(const std::string& domain = "example.com") {
    return describe(fetch_list_rank(dir_.path(), domain));
  }
  void serve_list(const std::string& text) { services_->set_list({200, test::list_zip(text)}); }
  // Writes a cached list and sets its modification time age seconds before now, which is what the
  // lookup uses to judge the cache's age.
  void put_cache(const std::string& text, int64_t age) {
    test::write_bytes(cache(), test::list_zip(text));
    test::set_mtime(cache(), now_unix() - age);
  }

  test::HttpRoutes routes_{services_->routes(*dns_, "example.com")};
  test::TempDir dir_;
};

TEST_F(RankListDownload, FoundNotFoundAndUnavailable) {
  serve_list(test::list_lines({{"1", "google.com"}, {"42", "example.com"}}));
  // The first lookup downloads the list, keeps it as the cache file and leaves no part file.
  EXPECT_EQ(rank(), "ranked 42");
  EXPECT_EQ(services_->list_asked(), 1);
  EXPECT_TRUE(fs::exists(cache()));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(rank("missing.com"), "not listed");
  EXPECT_EQ(services_->list_asked(), 1) << "the fresh list is reused";
  EXPECT_EQ(services_->requests().front(), "list ua=") << "the client's own default: none";

  test::TempDir other;
  // In an empty directory a 503 gives unavailable and leaves the directory empty.
  services_->set_list({503, ""});
  EXPECT_EQ(describe(fetch_list_rank(other.path(), "example.com")), "unavailable");
  EXPECT_TRUE(fs::is_empty(other.path())) << "no cache and no download file left";
}

TEST_F(RankListDownload, AgeOfTheCachedList) {
  serve_list(test::list_lines({{"2", "example.com"}}));
  const std::string old_text = test::list_lines({{"9", "example.com"}});
  struct Case {
    int64_t age;
    const char* want;
  };
  // The served list says 2 and the cached one says 9. A cache 30 days less an hour old answers
  // with no request. At 30 days, at 31 days, or with a modification time 600 s in the future, the
  // list is downloaded again.
  for (const Case c : {Case{30 * kDay - 3600, "ranked 9"}, Case{30 * kDay, "ranked 2"},
                       Case{31 * kDay, "ranked 2"}, Case{-600, "ranked 2"}}) {
    SCOPED_TRACE(c.age);
    services_->reset();
    serve_list(test::list_lines({{"2", "example.com"}}));
    put_cache(old_text, c.age);
    EXPECT_EQ(rank(), c.want);
    EXPECT_EQ(services_->list_asked(), std::string(c.want) == "ranked 2" ? 1 : 0);
  }
}

TEST_F(RankListDownload, AFailedRefreshKeepsTheOldListInService) {
  const std::string old_text = test::list_lines({{"9", "example.com"}});
  // The cache is 40 days old, so each lookup tries a refresh. After each bad reply the cached list
  // still answers and no part file remains. Nothing records the failure, so the next lookup asks
  // again.
  for (const test::Reply& bad :
       {test::Reply{404, ""}, test::Reply{200, "this is no archive"},
        test::Reply{200, std::string("PK\x05\x06", 4) + std::string(18, '\0')},
        // cut before the archive's directory, as a body over the limit is
        test::Reply{200, test::list_zip(test::list_lines({{"2", "example.com"}})).substr(0, 40)}}) {
    SCOPED_TRACE(bad.body.size());
    put_cache(old_text, 40 * kDay);
    services_->set_list(bad);
    const int before = services_->list_asked();
    EXPECT_EQ(rank(), "ranked 9");
    EXPECT_EQ(services_->list_asked(), before + 1);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_EQ(rank(), "ranked 9");
    EXPECT_EQ(services_->list_asked(), before + 2) << "the next lookup tries again";
  }
}

TEST_F(RankListDownload, TwoLookupsAtOnceDownloadOnce) {
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    services_->reset();
    // Removing the cache means both lookups need the download, and the 400 ms delay makes them
    // overlap. One request serves both, and when it fails both answer unavailable.
    fs::remove(cache());
    services_->set_list({status, status == 200 ? test::list_zip(test::list_lines({{"5", "a.com"}, {"6", "b.com"}}))
                                               : ""},
                        std::chrono::milliseconds(400));
    std::string ra, rb;
    std::thread a([&] { ra = rank("a.com"); });
    std::thread b([&] { rb = rank("b.com"); });
    a.join();
    b.join();
    EXPECT_EQ(services_->list_asked(), 1);
    EXPECT_EQ(ra, status == 200 ? "ranked 5" : "unavailable");
    EXPECT_EQ(rb, status == 200 ? "ranked 6" : "unavailable");
  }
}
