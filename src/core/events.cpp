/*
 * Fans each emitted event out to every open subscription's queue, formatting the payload once per
 * emit; each subscriber then pulls its events with a timed wait.
 */
#include "core/events.h"

#include <algorithm>
#include <chrono>

namespace tv {

void EventHub::emit(EventName event, const ojson& payload) {
  Event e{std::string(event_name(event)), dump_json(payload)};
  // The hub lock is held while pushing, and a subscription's destructor removes it under the same
  // lock, so no emit reaches a subscription once its unsubscribe has returned.
  std::lock_guard lk(mu_);
  for (auto* s : subs_) s->push(e);
}

void EventHub::emit(EventName event, const json& payload) {
  Event e{std::string(event_name(event)), dump_json(payload)};
  std::lock_guard lk(mu_);
  for (auto* s : subs_) s->push(e);
}

std::shared_ptr<EventSubscription> EventHub::subscribe() {
  auto s = std::make_shared<EventSubscription>(this);
  std::lock_guard lk(mu_);
  subs_.push_back(s.get());
  return s;
}

void EventHub::unsubscribe(EventSubscription* s) {
  std::lock_guard lk(mu_);
  subs_.erase(std::remove(subs_.begin(), subs_.end(), s), subs_.end());
}

EventSubscription::~EventSubscription() { hub_->unsubscribe(this); }

void EventSubscription::push(Event e) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    q_.push_back(std::move(e));
  }
  cv_.notify_one();
}

std::optional<Event> EventSubscription::next(int timeout_ms) {
  std::unique_lock lk(mu_);
  // A closed subscription answers none even when woken, and close has already cleared its queue.
  if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return closed_ || !q_.empty(); }) ||
      closed_)
    return std::nullopt;
  Event e = std::move(q_.front());
  q_.pop_front();
  return e;
}

void EventSubscription::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    q_.clear();
  }
  cv_.notify_all();
}

bool EventSubscription::closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace tv
