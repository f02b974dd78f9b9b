// The domain record: its JSON form, the reader's refusals and the cache.
#include <gtest/gtest.h>

#include "core/json.h"
#include "intel/domain_record.h"
#include "support/test_support.h"

using namespace tv;

namespace {

// Sets every field to a non-default value, including the edges the reader must keep: tranco_rank
// at 4294967295, the largest unsigned 32-bit value, and a negative registered_at. The refusal test
// below edits this record's JSON one key at a time.
DomainInfo full_record() {
  DomainInfo d;
  d.domain = "contoh.co.id";
  d.fetched_at = 1'700'000'000;
  d.free_mail = false;
  d.reachable = true;
  d.blocked_status = 403;
  d.site_url = "https://www.contoh.co.id/";
  d.site_title = "Contoh & Co";
  d.platform = "WordPress";
  d.tranco_rank = 4294967295u;
  d.tranco_unavailable = false;
  d.registered_at = -5;
  d.age_source = "rdap";
  d.last_post_at = 1'699'000'000;
  d.activity_source = "feed";
  d.post_count = 120;
  d.post_count_approx = true;
  d.guest_url = "https://www.contoh.co.id/kirim-artikel";
  d.guest_label = "Kirim artikel";
  d.contact_emails = {"redaksi@contoh.co.id", "iklan@contoh.co.id"};
  d.contact_url = "https://www.contoh.co.id/kontak";
  d.mx_ok = false;
  d.score = 10;
  d.score_parts = {"Popularitas 16/40", "Aktivitas 25/25"};
  return d;
}

// Opens the app state on the directory before opening a separate connection to tarvelo.db there.
// The cache test queries the domain_info table through this connection without creating it. Only
// the connection is returned.
std::unique_ptr<Conn> open_db(const test::TempDir& dir) {
  auto st = test::open_app_state_for_testing(dir.path());
  (void)st;
  auto c = Conn::open((dir.path() / "tarvelo.db").string(), 5000);
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

}  // namespace

TEST(DomainRecord, AllKeysInOrderAndBackAgain) {
  const DomainInfo full = full_record();
  // Comparing the exact text pins both the spelling of each key and the order in which the writer
  // emits the keys.
  EXPECT_EQ(dump_json(domain_info_to_json(full)),
            R"({"domain":"contoh.co.id","fetched_at":1700000000,"free_mail":false,"reachable":true,)"
            R"("blocked_status":403,"site_url":"https://www.contoh.co.id/","site_title":"Contoh & Co",)"
            R"("platform":"WordPress","tranco_rank":4294967295,"tranco_unavailable":false,)"
            R"("registered_at":-5,"age_source":"rdap","last_post_at":1699000000,)"
            R"("activity_source":"feed","post_count":120,"post_count_approx":true,)"
            R"("guest_url":"https://www.contoh.co.id/kirim-artikel","guest_label":"Kirim artikel",)"
            R"("contact_emails":["redaksi@contoh.co.id","iklan@contoh.co.id"],)"
            R"("contact_url":"https://www.contoh.co.id/kontak","mx_ok":false,"score":10,)"
            R"("score_parts":["Popularitas 16/40","Aktivitas 25/25"]})");
  // Only domain and free_mail are set here. Unset optionals are written as null, lists as [], and
  // plain flags and numbers as false and 0. So mx_ok comes out null while tranco_unavailable comes
  // out false.
  DomainInfo empty;
  empty.domain = "gmail.com";
  empty.free_mail = true;
  const std::string empty_json =
      R"({"domain":"gmail.com","fetched_at":0,"free_mail":true,"reachable":false,)"
      R"("blocked_status":null,"site_url":null,"site_title":null,"platform":null,)"
      R"("tranco_rank":null,"tranco_unavailable":false,"registered_at":null,"age_source":null,)"
      R"("last_post_at":null,"activity_source":null,"post_count":null,"post_count_approx":false,)"
      R"("guest_url":null,"guest_label":null,"contact_emails":[],"contact_url":null,)"
      R"("mx_ok":null,"score":0,"score_parts":[]})";
  EXPECT_EQ(dump_json(domain_info_to_json(empty)), empty_json);
  // Writing and then reading must give back an equal record for both the full form and the empty
  // form, null keys included.
  for (const DomainInfo& d : {full, empty}) {
    auto back = domain_info_from_text(dump_json(domain_info_to_json(d)));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, d);
  }
  // Keys in another order, missing optional keys and unknown keys read.
  auto sparse = domain_info_from_text(
      R"({"score_parts":[],"score":7,"mx_ok":true,"contact_emails":[],"post_count_approx":false,)"
      R"("tranco_unavailable":true,"reachable":false,"free_mail":false,"fetched_at":3,)"
      R"("domain":"a.com","extra":{"x":[1,2]}}  )");
  // The reader accepts keys in any order, whitespace after the closing brace, and an unknown key
  // whose value nests an object and an array. An absent optional key such as site_url comes back
  // empty.
  ASSERT_TRUE(sparse) << sparse.error();
  EXPECT_EQ(sparse->score, 7);
  EXPECT_EQ(sparse->mx_ok, true);
  EXPECT_FALSE(sparse->site_url.has_value());
}

TEST(DomainRecord, UnreadableTextsAreRefused) {
  const std::string good = dump_json(domain_info_to_json(full_record()));
  // Returns a copy of the good text with the first occurrence of from replaced. The EXPECT_NE
  // catches a pattern that does not occur, which would otherwise put the unchanged good text into
  // the bad list.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Each text breaks one rule: score_parts or domain is missing, blocked_status is -1 or 65536, or
  // tranco_rank is one past the 32-bit maximum. Others give a fractional count, a string or number
  // where a boolean is due, a non-string address, or a known key twice. The last three add text
  // after the object, wrap it in an array, or are not JSON at all.
  const std::vector<std::string> bad = {
      with(R"(,"score_parts":["Popularitas 16/40","Aktivitas 25/25"])", ""),
      with(R"("blocked_status":403)", R"("blocked_status":65536)"),
      with(R"("blocked_status":403)", R"("blocked_status":-1)"),
      with(R"("tranco_rank":4294967295)", R"("tranco_rank":4294967296)"),
      with(R"("post_count":120)", R"("post_count":1.5)"),
      with(R"("reachable":true)", R"("reachable":"yes")"),
      with(R"("mx_ok":false)", R"("mx_ok":0)"),
      with(R"("contact_emails":["redaksi@contoh.co.id")", R"("contact_emails":[1)"),
      with(R"("score":10)", R"("score":10,"score":11)"),
      with(R"("domain":"contoh.co.id",)", ""),
      good + " x",
      "[" + good + "]",
      "not json",
  };
  for (const auto& text : bad) EXPECT_FALSE(domain_info_from_text(text)) << text;
  // Duplicates are refused only for known keys; a repeated unknown key passes.
  EXPECT_TRUE(domain_info_from_text(with(R"("score":10)", R"("score":10,"zz":1,"zz":2)")))
      << "an unknown key, even twice, is skipped";
}

TEST(DomainRecord, CacheStoresReplacesAndTreatsUnreadableRowsAsNone) {
  test::TempDir dir;
  auto c = open_db(dir);
  // A failed read fails the test, while a row that does not parse comes back as a successful read
  // of no record.
  auto read = [&](const std::string& d) {
    auto r = read_cached_domain_info(*c, d);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  };
  EXPECT_FALSE(read("contoh.co.id"));
  DomainInfo d = full_record();
  // The first store inserts the row. The second store, with a new score and fetched_at, replaces
  // it, so the count below stays at one and the score and fetched_at columns follow the record.
  ASSERT_TRUE(store_domain_info(*c, d));
  EXPECT_EQ(read("contoh.co.id"), d);
  d.score = 55;
  d.fetched_at += 100;
  ASSERT_TRUE(store_domain_info(*c, d));
  EXPECT_EQ(read("contoh.co.id"), d);
  EXPECT_EQ(*c->query_i64("SELECT COUNT(*) FROM domain_info"), 1);
  EXPECT_EQ(*c->query_i64("SELECT score FROM domain_info WHERE domain='contoh.co.id'"), 55);
  EXPECT_EQ(*c->query_i64("SELECT fetched_at FROM domain_info WHERE domain='contoh.co.id'"),
            1'700'000'100);

  // An empty object, text that is not JSON, and an object holding only domain all read as no
  // record rather than as an error.
  for (const char* data : {"{}", "not json", R"({"domain":"x.com"})"}) {
    ASSERT_TRUE(c->execute("UPDATE domain_info SET data=?1", {std::string(data)}));
    EXPECT_FALSE(read("contoh.co.id")) << data;
  }
  // A stored record with a key of another name reads; writing it again
  // drops that key.
  std::string extra = dump_json(domain_info_to_json(d));
  // Position 1 is just after the opening brace, so the unknown key becomes the first key of the
  // object.
  extra.insert(1, R"("old_key":true,)");
  ASSERT_TRUE(c->execute("UPDATE domain_info SET data=?1", {extra}));
  auto back = read("contoh.co.id");
  ASSERT_TRUE(back);
  // Storing the record that was read back writes only the keys the writer knows, so old_key
  // disappears from the data column.
  ASSERT_TRUE(store_domain_info(*c, *back));
  auto text = c->prepare("SELECT data FROM domain_info");
  ASSERT_TRUE(text);
  ASSERT_TRUE(*text->step());
  EXPECT_EQ(RowReader(*text).loose_text().find("old_key"), std::string::npos);
}
