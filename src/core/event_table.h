#pragma once
// The event table: every event the back end sends to the page over the
// event stream, declared once with the name the page listens to
// (dist/events.js, dist/platform.js).  An emitter names an entry
// (`EventName::background_mail`), never the text, so a misspelt event does
// not compile.  A new event is added at the end of both lists below (in
// the enumeration, just above `count`).
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace tv {

enum class EventName {
  background_mail,
  scheduled_result,
  followup_result,
  scheduled_interrupted,
  hidden_to_tray,
  file_drop,
  // Not an event: how many there are.  It stays last.
  count,
};

struct EventSpec {
  EventName event;
  std::string_view name;  // as sent on the event stream
};

// In the order of EventName; each entry's comment says what it carries.
inline constexpr std::array kEventTable = {
    // New inbox mail found by the watchers or by a send's sync: the list of
    // new mails ({id, from, subject}).
    EventSpec{EventName::background_mail, "background-mail"},
    // A scheduled mail was sent or failed: {id, ok, subject, to, late_secs, error}.
    EventSpec{EventName::scheduled_result, "scheduled-result"},
    // An automatic follow-up was sent or failed: {id, ok, step, to, subject, error}.
    EventSpec{EventName::followup_result, "followup-result"},
    // Sends a forced close cut off, failed at the next start: how many.
    EventSpec{EventName::scheduled_interrupted, "scheduled-interrupted"},
    // The window was closed to the tray: null.
    EventSpec{EventName::hidden_to_tray, "hidden-to-tray"},
    // Files dropped on the window: {paths}.
    EventSpec{EventName::file_drop, "file-drop"},
};

// Every event has its entry, at its own place, and no two share a name.
consteval bool event_table_is_whole() {
  if (kEventTable.size() != static_cast<size_t>(std::to_underlying(EventName::count))) return false;
  for (size_t i = 0; i < kEventTable.size(); ++i) {
    if (std::to_underlying(kEventTable[i].event) != static_cast<int>(i)) return false;
    if (kEventTable[i].name.empty()) return false;
    for (size_t j = 0; j < i; ++j)
      if (kEventTable[j].name == kEventTable[i].name) return false;
  }
  return true;
}
static_assert(event_table_is_whole(),
              "the event table needs one entry per event, in the order of EventName, "
              "each with a name of its own");

constexpr std::string_view event_name(EventName e) {
  return kEventTable[static_cast<size_t>(e)].name;
}

}  // namespace tv
