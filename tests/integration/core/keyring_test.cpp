// Passwords in the real Secret Service (gnome-keyring in a private D-Bus
// session, started by tests/harness/with-keyring.sh).
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/accounts.h"
#include "platform/secret_store.h"

using namespace tv;

namespace {

// The keyring tests run only when TV_KEYRING is exactly "1". An unset variable or any other value
// counts as no keyring session.
bool keyring_available() {
  const char* k = std::getenv("TV_KEYRING");
  return k && std::string(k) == "1";
}

// With no keyring session the test is skipped, unless TV_REQUIRE_PEERS is "1". Then it fails, so a
// harness run meant to have the keyring cannot pass by skipping. The do/while(0) lets the macro
// stand as one statement before its semicolon.
#define REQUIRE_KEYRING()                                                            \
  do {                                                                               \
    if (!keyring_available()) {                                                      \
      const char* req = std::getenv("TV_REQUIRE_PEERS");                             \
      if (req && std::string(req) == "1") FAIL() << "no keyring session (TV_KEYRING)"; \
      GTEST_SKIP() << "run inside tests/harness/with-keyring.sh";                    \
    }                                                                                \
  } while (0)

}  // namespace

TEST(SecretService, SetGetDeleteAndTheAbsentText) {
  REQUIRE_KEYRING();
  SecretServiceStore store;
  const std::string user = credential_user(4242);
  // The leading and trailing spaces and the non-ASCII letter check that the password comes back
  // byte for byte, untrimmed.
  ASSERT_TRUE(store.set_password(user, "  kata sandi ü  "));
  auto got = store.get_password(user);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "  kata sandi ü  ");
  // Setting the same user again replaces the item's password, so the next read gives the new one.
  ASSERT_TRUE(store.set_password(user, "diganti"));
  EXPECT_EQ(store.get_password(user).value(), "diganti");
  // Another account's entry is another item.
  EXPECT_FALSE(store.get_password(credential_user(4243)));
  ASSERT_TRUE(store.delete_password(user));
  auto gone = store.get_password(user);
  ASSERT_FALSE(gone);
  // After deletion the lookup fails with the text "not found", and a second delete reports failure
  // too.
  EXPECT_EQ(gone.error(), "not found");
  EXPECT_FALSE(store.delete_password(user));
}

TEST(SecretService, ReadPasswordThroughTheQueue) {
  REQUIRE_KEYRING();
  // This installs the Secret Service store that store_password and read_password go through. It is
  // reset to nullptr at the end so tests after this one do not use it.
  set_credential_store(std::make_shared<SecretServiceStore>());
  ASSERT_TRUE(store_password(31, " spasi "));
  EXPECT_EQ(read_password(31).value(), " spasi ");
  delete_password_later(31);
  // delete_password_later only queues the deletion, and the read below sees it as gone only after
  // the queue is flushed.
  flush_credential_queue();
  auto r = read_password(31);
  ASSERT_FALSE(r);
  // The store's "not found" is wrapped in the message the user sees.
  EXPECT_EQ(r.error(),
            "Password akun tidak ditemukan di keyring sistem (not found). Edit akun dan isi "
            "ulang App Password.");
  set_credential_store(nullptr);
}
