#pragma once
// Starts the installed product in the language the user chose.

#include <string>

#include "core/result.hpp"

namespace installer {

// Runs `open -n PATH --env START_LANG=LANG` with the installer's own streams and
// waits for it; `open` returns once the product has started, without waiting for
// the product. Fails with the system's text when `open` cannot be started, and
// with "open fail Some(N)" or, after a signal, "open fail None" when it fails.
Status mac_open_app(const std::string& path, const std::string& lang);

}  // namespace installer
