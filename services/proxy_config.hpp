#pragma once
// The system's proxy configuration: what every request of the host follows
// unless it is told otherwise. The proxy environment variables come first; the
// operating system's resolver answers for the requests they leave open.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/os_proxy.hpp"
#include "services/proxy_credentials.hpp"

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
  // The user and password the setting carries, decoded; nullopt when it has none.
  std::optional<ProxyCredential> credential() const;
};

// How the HTTP layer routes one request. An empty `url` means straight to the
// server; `no_proxy` lists the hosts that bypass the proxy, in libcurl's syntax.
struct ProxyRoute {
  std::string url{};
  std::string no_proxy{};
};

// A proxy setting as people write it ("host:port" alone means an HTTP proxy);
// nullopt when it names no host or a scheme no proxy speaks.
std::optional<ProxyServer> parse_proxy_setting(std::string_view setting);

// The proxies of a configuration that names one per scheme: for a client
// that takes no more than that (the web view).
struct SchemeProxies {
  std::optional<ProxyServer> http{};
  std::optional<ProxyServer> https{};
  std::optional<ProxyServer> other{};  // for a scheme without its own
  std::vector<std::string> exclusions{};
};

class ProxyConfig {
 public:
  // Holds no proxy at all: every request goes straight to its server.
  ProxyConfig() = default;

  static ProxyConfig from_system(const Environment& environment, OsProxySource os);

  // The first proxy a request for `url` goes through; nullopt for a direct
  // connection (no proxy for its scheme, its host excluded, or a URL that does
  // not parse).
  std::optional<ProxyServer> proxy_for(const std::string& url) const;
  // The roads to try for `url`, in order: the environment's one proxy when it
  // names one for the URL's scheme, else each usable entry of the operating
  // system's answer (an empty route for its "direct://") when it names a
  // proxy, else ALL_PROXY's; never empty.
  std::vector<ProxyRoute> routes_for(const std::string& url) const;
  // What the environment decides alone (all empty: no proxy at all); nullopt
  // when it names no proxy and leaves the choice to the operating system.
  std::optional<SchemeProxies> environment_proxies() const;

 private:
  // Proxies in order, nullopt standing for a direct connection.
  std::vector<std::optional<ProxyServer>> proxies_for(const std::string& url) const;

  bool from_cgi_ = false;  // REQUEST_METHOD was set: no proxy at all
  std::optional<ProxyServer> http_;
  std::optional<ProxyServer> https_;
  std::optional<ProxyServer> all_;
  std::vector<std::string> exclusions_;  // NO_PROXY's entries, trimmed, none empty
  OsProxySource os_;
};

// A route the caller chose, for a request to `url`: straight to the server
// when an entry of its `no_proxy` list covers the URL's host (and port, for an
// entry "host:port"), else through its proxy.
ProxyRoute explicit_route(const ProxyRoute& proxy, const std::string& url);

// The configuration in force now: the process environment, and the operating
// system's resolver when there is one.
ProxyConfig system_proxy_config(const OsProxySource& os_resolver);

// The proxy the system would use for a request to `url`, as an address the
// page can hand back to the HTTP layer (without credentials); without a URL,
// the one for "http://localhost", else the one for "https://localhost";
// nullopt when there is none.
std::optional<std::string> system_proxy_address(const ProxyConfig& config,
                                                const std::optional<std::string>& url = {});

}  // namespace installer
