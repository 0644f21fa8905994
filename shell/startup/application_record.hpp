#pragma once
// Everything the host needs at run time, compiled in: identity, the window,
// the page and what the page may call. The host reads no configuration file.

#include <span>
#include <string>

#include "shell/page/page_assets.hpp"

namespace installer {

struct WindowRecord {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Installer";  // set on the window, never shown
  int width = 600;
  int height = 400;
  bool resizable = false;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = false;  // the page closes the window itself
  bool hidden_title = true;
  bool shadow = true;
  bool visible = true;
  bool focused = true;
};

struct ApplicationRecord {
  std::string product_name = "Brindle Tune Forge Installer";
  std::string version = "0.1.9";
  std::string identifier;
  WindowRecord window;
  std::span<const EmbeddedAsset> assets;
  std::string archiver = "7z";  // placed beside the executable by the bundle
};

ApplicationRecord build_application_record(std::span<const EmbeddedAsset> assets);

}  // namespace installer
