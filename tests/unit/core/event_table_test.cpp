// The event table against the page: the page listens to every event the
// back end sends, under the table's name, and to no name the table lacks
// (a listener with a misspelt name would wait for nothing, silently).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "core/event_table.h"

using namespace tv;

namespace {

const std::filesystem::path kDist = std::filesystem::path(TARVELO_SOURCE_DIR) / "dist";

std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The names `source` passes, quoted, as the first argument of `call`.
void add_listened(std::set<std::string>& out, const std::string& source, const std::string& call) {
  const std::regex re("\\b" + call + R"(\(\s*(['"])([^'"]*)\1)");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), re); it != std::sregex_iterator();
       ++it)
    out.insert((*it)[2].str());
}

}  // namespace

TEST(EventTable, ThePageListensToEveryDeclaredEventAndToNoOther) {
  std::set<std::string> page;
  // Any module may listen through platform.listen; the event handlers of
  // events.js do it through their own `on`.
  for (const auto& entry : std::filesystem::directory_iterator(kDist))
    if (entry.path().extension() == ".js") add_listened(page, read_text(entry.path()), "listen");
  add_listened(page, read_text(kDist / "events.js"), "on");

  std::set<std::string> declared;
  for (const auto& e : kEventTable) declared.insert(std::string(e.name));
  EXPECT_EQ(page, declared);
}
