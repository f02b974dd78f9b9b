#include "app/app.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "app/setup.h"
#include "core/accounts.h"
#include "core/badge.h"
#include "core/json.h"
#include "core/task_group.h"
#include "core/test_points.h"
#include "mail/counts.h"
#include "platform/autostart.h"
#include "platform/badge.h"
#include "platform/platform_ops.h"
#include "platform/secret_store.h"

namespace tv {

namespace {

// How long the end of the program waits for short-lived background work
// (a \Seen update, a Drafts copy removal) that is still running.
constexpr std::chrono::seconds kBackgroundDrainBound{3};

std::optional<Autostart> autostart_or_none() {
  auto a = Autostart::for_this_program();
  if (!a) return std::nullopt;
  return std::move(*a);
}

#ifdef TARVELO_TESTING
// Test builds: the platform op "hold_database" ({"ms": N}, at most 60 s)
// holds the database lock for N ms on the request's thread, as a long
// synchronisation batch does, and then answers null; the test point
// "database-held" tells the test when the lock is taken.
bool hold_database_for_testing(AppState& st, const std::string& op, const std::string& body,
                               const Reply& reply) {
  if (op != "hold_database") return false;
  const auto args = parse_json_strict(body);
  const json* ms = args && args->is_object() && args->contains("ms") ? &args->at("ms") : nullptr;
  if (!ms || !ms->is_number_unsigned()) {
    reply(Answer{false, "", "ms: a whole number of milliseconds"});
    return true;
  }
  {
    auto db = st.db->lock();
    test_point("database-held");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint64_t>(ms->get<uint64_t>(), 60'000)));
  }
  reply(Answer{true, "null", ""});
  return true;
}
#endif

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
  PlatformHandler handler = [ops](const std::string& op, const std::string& body, const Reply& reply) {
    ops->handle(op, body, reply);
  };
#ifdef TARVELO_TESTING
  handler = [handler, state = state_](const std::string& op, const std::string& body, const Reply& reply) {
    if (!hold_database_for_testing(*state, op, body, reply)) handler(op, body, reply);
  };
#endif
  bridge_->set_platform_handler(std::move(handler));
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
  // Nothing new starts from here on; what runs gets a bounded time to end.
  if (!drained_) {
    (void)background_tasks().drain(kBackgroundDrainBound);
    drained_ = true;
  }
  flush_credential_queue();
}

std::string App::origin() const { return "http://127.0.0.1:" + std::to_string(bridge_->port()); }

}  // namespace tv
