/*
 * Finds the embedded page file for a request path and inflates its bytes.
 */
#include "shell/page/page_assets.hpp"

#include <zlib.h>

namespace installer {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  for (const auto& asset : assets_) {
    if (path == asset.path) return &asset;
  }
  return nullptr;
}

const EmbeddedAsset* AssetTable::lookup(std::string_view request_path) const {
  // "/about?x=1#top" is tried as "/about", then "/about.html", then "/index.html"; the result is
  // null only when the table lacks that last one too.
  const auto end = request_path.find_first_of("?#");
  const std::string path(request_path.substr(0, end));
  if (const auto* asset = find(path)) return asset;
  if (const auto* asset = find(path + ".html")) return asset;
  return find("/index.html");
}

std::optional<std::string> AssetTable::contents(const EmbeddedAsset& asset) {
  std::string bytes(asset.size, '\0');
  uLongf length = static_cast<uLongf>(asset.size);
  const int status = uncompress(reinterpret_cast<Bytef*>(bytes.data()), &length, asset.data,
                                static_cast<uLong>(asset.compressed_size));
  // `length` comes back as the bytes written: a stream that ends short of `asset.size` still
  // returns Z_OK, so the size is checked as well.
  if (status != Z_OK || length != asset.size) return std::nullopt;
  return bytes;
}

}  // namespace installer
