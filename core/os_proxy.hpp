#pragma once
// The operating system's proxy settings as the platform layer reads them. The
// shell hands the reader to the commands; the proxy configuration consumes it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace installer {

// One web proxy as the operating system's network settings hold it.
struct OsProxyServer {
  bool enabled = false;
  std::string host{};
  std::optional<std::uint16_t> port{};
};

struct OsProxySettings {
  OsProxyServer http{};   // the web proxy, for plain HTTP requests
  OsProxyServer https{};  // the secure web proxy, for HTTPS requests
};

// Reads the operating system's settings afresh. Empty when the platform has
// none to offer; the configuration then rests on the environment alone.
using OsProxySource = std::function<OsProxySettings()>;

}  // namespace installer
