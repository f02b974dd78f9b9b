#pragma once
// The password store on the desktop's Secret Service (libsecret): one item per
// account with the attributes service "tarvelo" and user "account-<id>".
#include "core/accounts.h"

namespace tv {

class SecretServiceStore : public CredentialStore {
 public:
  Status set_password(const std::string& user, const std::string& password) override;
  Result<std::string> get_password(const std::string& user) override;
  Status delete_password(const std::string& user) override;
};

}  // namespace tv
