#pragma once
// The system's proxy configuration: what every request of the host follows
// unless it is told otherwise. The proxy environment variables come first; the
// operating system's proxy settings fill what they leave open.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/os_proxy.hpp"

namespace installer {

// Looks one environment variable up: its raw value, or nullopt when unset.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// A proxy that can be used. A setting without a scheme means http.
struct ProxyServer {
  std::string scheme;    // http, https, socks4, socks4a, socks5 or socks5h
  std::string userinfo;  // "user" or "user:password", percent-encoded as written; "" when none
  std::string host;      // lower case; an IPv6 address keeps its brackets
  std::string port;      // as written; "" when the setting names none

  // Credentials dropped, path replaced: scheme "://" host [":" port] "/".
  std::string address() const;
  // For the HTTP layer, credentials included.
  std::string connect_url() const;
};

// How the HTTP layer routes one request. An empty `url` means straight to the
// server; `no_proxy` lists the hosts that bypass the proxy, in libcurl's syntax.
struct ProxyRoute {
  std::string url{};
  std::string no_proxy{};
};

class ProxyConfig {
 public:
  // Holds no proxy at all: every request goes straight to its server.
  ProxyConfig() = default;

  static ProxyConfig from_system(const Environment& environment, const OsProxySettings& os);

  // The proxy a request for `url` goes through; nullopt for a direct connection
  // (no proxy for its scheme, its host excluded, or a URL that does not parse).
  std::optional<ProxyServer> proxy_for(const std::string& url) const;
  ProxyRoute route_for(const std::string& url) const;

 private:
  std::optional<ProxyServer> http_;
  std::optional<ProxyServer> https_;
  std::vector<std::string> exclusions_;  // NO_PROXY's entries, trimmed, none empty
};

// A route the caller chose, for a request to `url`: straight to the server
// when an entry of its `no_proxy` list covers the URL's host (and port, for an
// entry "host:port"), else through its proxy.
ProxyRoute explicit_route(const ProxyRoute& proxy, const std::string& url);

// The configuration in force now: the process environment, and the operating
// system's settings when `os_settings` can read them.
ProxyConfig system_proxy_config(const OsProxySource& os_settings);

// The proxy the system would use for web requests, as an address the page can
// hand back to the HTTP layer: the one for "http://localhost", else the one for
// "https://localhost"; nullopt when neither has one.
std::optional<std::string> system_proxy_address(const ProxyConfig& config);

}  // namespace installer
