// Build-time tool: gen_domain_lists IN.json OUT.cpp OUT.js
//
// The back end and the page must reduce an address to the same registrable
// domain and agree on which domains are free mail, so both read their lists
// from one data file.  This tool checks that file and writes the C++ tables
// (definitions of the functions declared in src/core/domain_rules.h and of
// unicode_white_space in src/core/unicode.h) and the
// page module domain_lists.js.  Outputs are written to temporary files and
// renamed into place, so a failed run never leaves half a table.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t kSuffixCount = 42;
constexpr size_t kFreeMailCount = 24;

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "gen_domain_lists: " << msg << "\n";
  std::exit(1);
}

// Entries become string literals in two languages: only plain lower-case
// host labels are accepted, so nothing needs escaping.
std::vector<std::string> read_names(const nlohmann::json& j, const char* key, size_t count,
                                    const std::regex& shape) {
  if (!j.contains(key) || !j[key].is_array()) die(std::string(key) + " must be a list");
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& v : j[key]) {
    if (!v.is_string()) die(std::string(key) + ": every entry must be a text");
    std::string s = v.get<std::string>();
    if (!std::regex_match(s, shape)) die(std::string(key) + ": malformed entry \"" + s + "\"");
    if (!seen.insert(s).second) die(std::string(key) + ": duplicate entry \"" + s + "\"");
    out.push_back(s);
  }
  if (out.size() != count)
    die(std::string(key) + " must have " + std::to_string(count) + " entries, has " +
        std::to_string(out.size()));
  return out;
}

std::vector<unsigned> read_code_points(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_array()) die(std::string(key) + " must be a list");
  std::vector<unsigned> out;
  for (const auto& v : j[key]) {
    if (!v.is_number_unsigned()) die(std::string(key) + ": entries must be code points");
    auto cp = v.get<unsigned long long>();
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      die(std::string(key) + ": not a scalar value: " + std::to_string(cp));
    if (cp == '.' || cp == '@') die(std::string(key) + ": '.' and '@' cannot be white space");
    out.push_back(static_cast<unsigned>(cp));
  }
  if (out.empty()) die(std::string(key) + " is empty");
  return out;
}

void write_atomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    if (!f) {
      fs::remove(tmp, ec);
      die("cannot write " + tmp.string());
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    die("cannot move " + tmp.string() + " to " + path.string());
  }
}

std::string cpp_list(const std::vector<std::string>& names) {
  std::ostringstream o;
  for (size_t i = 0; i < names.size(); ++i) o << (i % 6 == 0 ? "\n    " : " ") << '"' << names[i] << "\"sv,";
  return o.str();
}

std::string js_list(const std::vector<std::string>& names) {
  std::ostringstream o;
  for (size_t i = 0; i < names.size(); ++i)
    o << (i % 6 == 0 ? "\n  " : " ") << '\'' << names[i] << "'" << (i + 1 < names.size() ? "," : "");
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: gen_domain_lists IN.json OUT.cpp OUT.js\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) die(std::string("cannot read ") + argv[1]);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) die(std::string(argv[1]) + " is not a JSON object");

  const std::regex two_labels("[a-z0-9-]+\\.[a-z0-9-]+");
  const std::regex host("[a-z0-9-]+(\\.[a-z0-9-]+)+");
  auto suffixes = read_names(j, "two_level_suffixes", kSuffixCount, two_labels);
  auto free_mail = read_names(j, "free_mail_domains", kFreeMailCount, host);
  auto space = read_code_points(j, "white_space");

  std::ostringstream c;
  c << "// Generated from data/domain_lists.json by tools/gen_domain_lists. Do not edit.\n"
    << "#include \"core/domain_rules.h\"\n#include \"core/unicode.h\"\n\n"
    << "namespace tv {\n\nusing namespace std::string_view_literals;\n\n"
    << "namespace {\n"
    << "constexpr std::string_view kTwoLevelSuffixes[] = {" << cpp_list(suffixes) << "\n};\n"
    << "constexpr std::string_view kFreeMailDomains[] = {" << cpp_list(free_mail) << "\n};\n"
    << "constexpr char32_t kWhiteSpace[] = {";
  for (size_t i = 0; i < space.size(); ++i) c << (i % 10 == 0 ? "\n    " : " ") << space[i] << ",";
  c << "\n};\n}  // namespace\n\n"
    << "std::span<const std::string_view> two_level_suffixes() { return kTwoLevelSuffixes; }\n"
    << "std::span<const std::string_view> free_mail_domains() { return kFreeMailDomains; }\n"
    << "std::span<const char32_t> unicode_white_space() { return kWhiteSpace; }\n\n"
    << "}  // namespace tv\n";

  std::ostringstream js;
  js << "// Generated from data/domain_lists.json by tools/gen_domain_lists. Do not edit.\n"
     << "// The back end is built from the same file, so both reduce addresses alike.\n\n"
     << "export const TWO_LEVEL_SUFFIXES = Object.freeze([" << js_list(suffixes) << "\n]);\n\n"
     << "export const FREE_MAIL_DOMAINS = Object.freeze([" << js_list(free_mail) << "\n]);\n\n"
     << "// Code points trimmed from both ends of a text before it is reduced.\n"
     << "export const WHITE_SPACE = Object.freeze([";
  for (size_t i = 0; i < space.size(); ++i)
    js << (i % 10 == 0 ? "\n  " : " ") << space[i] << (i + 1 < space.size() ? "," : "");
  js << "\n]);\n";

  write_atomically(argv[2], c.str());
  write_atomically(argv[3], js.str());
  return 0;
}
