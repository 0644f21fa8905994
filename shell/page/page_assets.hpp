#pragma once
// The page's build output, compressed into the executable, and the lookup the
// asset scheme uses to answer the webview.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace installer {

struct EmbeddedAsset {
  const char* path;           // "/index.html", "/assets/index-1a2b3c.js", ...
  const char* mime_type;      // served as the response's Content-Type
  const unsigned char* data;  // zlib stream
  std::size_t compressed_size;
  std::size_t size;  // bytes after decompression
};

// The table generated from the page build; linked only into the executable.
std::span<const EmbeddedAsset> page_assets();

// The content security policy the page's document states, taken from the same
// build; linked only into the executable.
const char* page_content_policy();

class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedAsset> assets) : assets_(assets) {}

  // The asset for a request path (query and fragment ignored); a path not in
  // the set falls back to the same path plus ".html", then to "/index.html".
  const EmbeddedAsset* lookup(std::string_view request_path) const;

  // The asset's bytes, or nothing when its stream is damaged.
  static std::optional<std::string> contents(const EmbeddedAsset& asset);

 private:
  const EmbeddedAsset* find(std::string_view path) const;

  std::span<const EmbeddedAsset> assets_;
};

}  // namespace installer
