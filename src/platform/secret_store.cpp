/*
 * Stores, reads and removes one password per user in the Secret Service through libsecret's
 * synchronous calls. Each item is found by the pair of attributes service and user under one
 * static schema. A failure comes back as the GError's message.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>

namespace tv {

namespace {

// The entry with a null name ends the attribute list. The static is built once, and its address
// stays valid for every call.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.quenmark.tarvelo.Password",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Frees the error it is given, and falls back to a fixed text when there is no error or no
// message.
std::string take_error(GError* e) {
  std::string m = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
  return m;
}

}  // namespace

Status SecretServiceStore::set_password(const std::string& user, const std::string& password) {
  GError* err = nullptr;
  std::string label = "Tarvelo " + user;
  // The trailing arguments are name/value pairs ended by nullptr, the same pairs the lookup and
  // the clear use.
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           password.c_str(), nullptr, &err, "service",
                                           kCredentialService, "user", user.c_str(), nullptr);
  if (!ok) return fail(take_error(err));
  return {};
}

Result<std::string> SecretServiceStore::get_password(const std::string& user) {
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", kCredentialService,
                                          "user", user.c_str(), nullptr);
  // The error is checked before the result, since a lookup that fails also returns null.
  if (err) return fail(take_error(err));
  // The Secret Service reports a missing item as an empty answer; our own
  // wording for it.
  if (!pw) return fail("not found");
  std::string out(pw);
  secret_password_free(pw);
  return out;
}

Status SecretServiceStore::delete_password(const std::string& user) {
  GError* err = nullptr;
  gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service",
                                                kCredentialService, "user", user.c_str(), nullptr);
  if (err) return fail(take_error(err));
  // False without an error means that no item matched the attributes.
  if (!removed) return fail("not found");
  return {};
}

}  // namespace tv
