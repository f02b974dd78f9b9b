#pragma once
// The event hub: back-end events towards the interface, delivered to every
// subscriber in emission order.  The events are those of the event table
// (core/event_table.h).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/event_table.h"
#include "core/json.h"

namespace tv {

struct Event {
  std::string name;          // the table's name, e.g. "background-mail"
  std::string payload_json;  // compact JSON of the payload ("null" when none)
};

class EventSubscription;

class EventHub {
 public:
  void emit(EventName event, const ojson& payload);
  void emit(EventName event, const json& payload);
  std::shared_ptr<EventSubscription> subscribe();

 private:
  friend class EventSubscription;
  void unsubscribe(EventSubscription* s);
  std::mutex mu_;
  std::vector<EventSubscription*> subs_;
};

class EventSubscription {
 public:
  explicit EventSubscription(EventHub* hub) : hub_(hub) {}
  ~EventSubscription();
  // Waits up to `timeout_ms` for the next event; none on time-out or once
  // the subscription is closed.
  std::optional<Event> next(int timeout_ms);
  // Ends the subscription from any thread: a waiting next() returns at
  // once, and the events not taken yet or emitted later are dropped.
  void close();
  bool closed();

 private:
  friend class EventHub;
  void push(Event e);
  EventHub* hub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> q_;
  bool closed_ = false;
};

}  // namespace tv
