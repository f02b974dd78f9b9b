// What a classified inbound message does to the outreach records: a bounce
// finds its prospect by the whole address, in any letter case, on the same
// account only.
#include <gtest/gtest.h>

#include "mail/classify.h"
#include "outreach/outreach.h"
#include "store_fixture.h"

using namespace tv;

namespace {

class InboundEffects : public mailtest::StoreFixture {
 protected:
  void track(int64_t account, const std::string& key, const std::string& contact) {
    Outreach o;
    o.thread_key = key;
    o.account_id = account;
    o.contact_email = contact;
    o.status = "terkirim";
    with_db([&](Conn& c) {
      auto r = upsert_outreach(c, o);
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
      return 0;
    });
  }
  bool bounced(const std::string& key) {
    return with_db([&](Conn& c) {
      auto r = read_outreach(c, key);
      EXPECT_TRUE(r && *r);
      return r && *r && (**r).bounced_at.has_value();
    });
  }
};

TEST_F(InboundEffects, BounceMarksTheProspectWhoseAddressItNamesWhateverItsCase) {
  const int64_t acc = add_account("me@example.test");
  const int64_t other = add_account("you@example.test");
  // The record keeps the address as the message gave it.
  track(acc, "capitals", "  Budi.Santoso@Acme.CO.ID ");
  track(acc, "jimbo", "jimbo@acme.co.id");
  track(other, "other-account", "budi.santoso@acme.co.id");
  const int64_t row = store(msg(acc, "inbox", 1000));
  ASSERT_GT(row, 0);

  const std::string text =
      bounce_search_text("Final-Recipient: rfc822; BUDI.SANTOSO@acme.co.id\r\nStatus: 5.1.1\r\n");
  auto r = with_db([&](Conn& c) {
    return apply_inbound_effects(c, acc, row, "bounce-thread", kInboundBounce, text);
  });
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(bounced("capitals"));
  EXPECT_FALSE(bounced("jimbo"));
  EXPECT_FALSE(bounced("other-account")) << "another account's prospect";
}

}  // namespace
