#pragma once
// The interface assets compiled into the program.  The table is generated at
// build time by tools/embed_assets: every file of dist/ gzip-compressed, with
// index.html listed a second time under "/".
#include <cstddef>
#include <span>
#include <string_view>

namespace tv {

struct EmbeddedAsset {
  const char* path;         // "/" + file name, or "/" for the index page
  const unsigned char* gz;  // gzip stream of the file
  size_t gz_size;
  const char* content_type;
};

std::span<const EmbeddedAsset> embedded_assets();

// The asset served at `path`, or nullptr.
inline const EmbeddedAsset* find_embedded_asset(std::string_view path) {
  for (const auto& a : embedded_assets())
    if (path == a.path) return &a;
  return nullptr;
}

}  // namespace tv
