#pragma once
// Serves the embedded page under app://localhost/.

#include <webkit2/webkit2.h>

#include "shell/page/page_assets.hpp"

namespace installer::linux_shell {

inline constexpr const char* kAssetScheme = "app";
inline constexpr const char* kPageOrigin = "app://localhost";

// `assets` must outlive the context.
void register_asset_scheme(WebKitWebContext* context, const AssetTable& assets);

}  // namespace installer::linux_shell
