#include "app/app.h"

#include <optional>

#include "app/setup.h"
#include "core/accounts.h"
#include "core/badge.h"
#include "mail/counts.h"
#include "platform/autostart.h"
#include "platform/badge.h"
#include "platform/platform_ops.h"
#include "platform/secret_store.h"

namespace tv {

namespace {

std::optional<Autostart> autostart_or_none() {
  auto a = Autostart::for_this_program();
  if (!a) return std::nullopt;
  return std::move(*a);
}

}  // namespace

void use_desktop_keyring() { set_credential_store(std::make_shared<SecretServiceStore>()); }

Result<std::unique_ptr<App>> App::open(const std::filesystem::path& data_dir, std::string version) {
  auto app = std::make_unique<App>(Opened{});
  app->version_ = std::move(version);
  TV_ASSIGN(app->state_, open_app_state(data_dir));
  app->dispatcher_ = std::make_shared<Dispatcher>(app->state_);
  TV_TRY(register_all_commands(*app->dispatcher_, app->version_));
  app->bridge_ = std::make_unique<Bridge>(app->dispatcher_, app->state_->events, app->state_->data_dir);
  return app;
}

App::~App() { stop(); }

Status App::start_bridge(std::shared_ptr<Desktop> desktop) {
  auto ops = std::make_shared<PlatformOps>(std::move(desktop), autostart_or_none(), version_);
  bridge_->set_platform_handler(
      [ops](const std::string& op, const std::string& body, const Reply& reply) {
        ops->handle(op, body, reply);
      });
  return bridge_->start();
}

void App::show_unread_with(std::function<void(int64_t, int64_t)> apply) {
  auto badge = std::make_shared<UnreadBadge>(std::move(apply));
  set_badge_refresher([badge](Conn& c) {
    auto counts = unread_counts(c);
    if (counts) badge->update(counts->unread, counts->prospect_unread);
  });
  badge_installed_ = true;
}

void App::start_background_threads() { tv::start_background_threads(state_); }

void App::stop() {
  if (badge_installed_) {
    set_badge_refresher({});
    badge_installed_ = false;
  }
  if (bridge_) bridge_->stop();
  flush_credential_queue();
}

std::string App::origin() const { return "http://127.0.0.1:" + std::to_string(bridge_->port()); }

}  // namespace tv
