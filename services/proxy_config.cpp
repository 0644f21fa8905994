#include "services/proxy_config.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "services/proxy_env.hpp"

namespace installer {
namespace {

constexpr std::array<std::string_view, 6> kProxySchemes = {"http",    "https",  "socks4",
                                                           "socks4a", "socks5", "socks5h"};

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

UrlHandle parse(const std::string& text, unsigned int flags) {
  UrlHandle url(curl_url(), curl_url_cleanup);
  if (!url || has_nul(text) ||
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) {
    return UrlHandle(nullptr, curl_url_cleanup);
  }
  return url;
}

// One part of a parsed URL; "" when the URL does not have it.
std::string part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string text(value);
  curl_free(value);
  return text;
}

}  // namespace

std::optional<ProxyServer> parse_proxy_setting(std::string_view setting) {
  std::string text(trim_ascii_space(setting));
  if (text.empty()) return std::nullopt;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const UrlHandle url = parse(text, CURLU_NON_SUPPORT_SCHEME);
  if (!url) return std::nullopt;
  ProxyServer proxy{ascii_lower(part(url.get(), CURLUPART_SCHEME)), "",
                    ascii_lower(part(url.get(), CURLUPART_HOST)), part(url.get(), CURLUPART_PORT)};
  if (proxy.host.empty()) return std::nullopt;
  if (std::find(kProxySchemes.begin(), kProxySchemes.end(), proxy.scheme) == kProxySchemes.end()) {
    return std::nullopt;
  }
  const std::string user = part(url.get(), CURLUPART_USER);
  const std::string password = part(url.get(), CURLUPART_PASSWORD);
  if (!user.empty() || !password.empty()) {
    proxy.userinfo = password.empty() ? user : user + ":" + password;
  }
  return proxy;
}

namespace {

// The host as exclusion entries are compared with it: lower case, without the
// brackets of an IPv6 address or the dot that ends a fully qualified name.
std::string bare_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  while (!host.empty() && host.back() == '.') host.pop_back();
  return ascii_lower(host);
}

struct IpAddress {
  int family = AF_UNSPEC;
  std::array<unsigned char, 16> bytes{};
  unsigned bits() const { return family == AF_INET ? 32 : 128; }
};

std::optional<IpAddress> ip_address(const std::string& text) {
  IpAddress address;
  if (inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return address;
}

bool same_prefix(const IpAddress& a, const IpAddress& b, unsigned bits) {
  if (a.family != b.family || bits > a.bits()) return false;
  const unsigned whole = bits / 8;
  if (std::memcmp(a.bytes.data(), b.bytes.data(), whole) != 0) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// A domain entry covers the name itself and every name below it; a leading
// "." or "*." is allowed and means the same.
std::string domain_of(std::string entry) {
  if (entry.starts_with("*.")) entry.erase(0, 2);
  while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
  return bare_host(entry);
}

// "*", an IP address, an address block in CIDR notation, or a domain.
bool covers(const std::string& entry, const std::string& host) {
  if (entry == "*") return true;
  const auto host_ip = ip_address(host);
  if (const auto slash = entry.find('/'); slash != std::string::npos) {
    const auto network = ip_address(bare_host(entry.substr(0, slash)));
    unsigned bits = 0;
    const std::string_view length(entry.c_str() + slash + 1);
    const auto parsed = std::from_chars(length.data(), length.data() + length.size(), bits);
    const bool whole_number =
        parsed.ec == std::errc() && parsed.ptr == length.data() + length.size();
    return host_ip && network && whole_number && same_prefix(*host_ip, *network, bits);
  }
  if (const auto entry_ip = ip_address(bare_host(entry))) {
    return host_ip && same_prefix(*host_ip, *entry_ip, entry_ip->bits());
  }
  const std::string domain = domain_of(entry);
  if (domain.empty()) return false;
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

// An entry may name a port after the host ("host:port", "[v6]:port"); it then
// covers requests to that port only. libcurl's own list ignores such entries,
// so they are matched here before a request starts.
bool covers(const std::string& entry, const std::string& host, const std::string& port) {
  std::string entry_host = entry;
  std::string entry_port;
  const auto colon = entry.rfind(':');
  const bool bracketed = entry.starts_with('[');
  if (colon != std::string::npos &&
      (bracketed ? colon > 0 && entry[colon - 1] == ']' : entry.find(':') == colon)) {
    entry_host = entry.substr(0, colon);
    entry_port = entry.substr(colon + 1);
  }
  if (!entry_port.empty() && entry_port != port) return false;
  return covers(entry_host, host);
}

bool any_covers(const std::vector<std::string>& entries, const std::string& url) {
  const UrlHandle parsed = parse(url, 0);
  if (!parsed) return false;
  const std::string host = bare_host(part(parsed.get(), CURLUPART_HOST));
  const std::string port = part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return std::any_of(entries.begin(), entries.end(),
                     [&](const std::string& entry) { return covers(entry, host, port); });
}

// libcurl reads a domain entry the same way once the "*." form is dropped, and
// addresses and CIDR blocks once an IPv6 address has lost its brackets.
std::string libcurl_no_proxy(const std::vector<std::string>& entries) {
  std::string list;
  for (std::string entry : entries) {
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (const auto close = entry.find(']'); entry.starts_with('[') && close != std::string::npos) {
      entry = entry.substr(1, close - 1) + entry.substr(close + 1);
    }
    list += (list.empty() ? "" : ",") + entry;
  }
  return list;
}

std::vector<std::string> split_entries(std::string_view list) {
  std::vector<std::string> entries;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = trim_ascii_space(list.substr(0, comma));
    if (!entry.empty()) entries.emplace_back(ascii_lower(entry));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return entries;
}

}  // namespace

std::string ProxyServer::address() const {
  return scheme + "://" + host + (port.empty() ? "" : ":" + port) + "/";
}

std::string ProxyServer::connect_url() const {
  return scheme + "://" + (userinfo.empty() ? "" : userinfo + "@") + host +
         (port.empty() ? "" : ":" + port);
}

std::optional<ProxyCredential> ProxyServer::credential() const {
  if (userinfo.empty()) return std::nullopt;
  const UrlHandle url = parse(connect_url(), CURLU_NON_SUPPORT_SCHEME);
  if (!url) return std::nullopt;
  return ProxyCredential{part(url.get(), CURLUPART_USER, CURLU_URLDECODE),
                         part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE)};
}

ProxyConfig ProxyConfig::from_system(const Environment& environment, OsProxySource os) {
  ProxyConfig config;
  // A program run by a web server (CGI) gets the client's "Proxy:" request
  // header as HTTP_PROXY; nothing in such an environment describes a proxy.
  if (environment("REQUEST_METHOD")) {
    config.from_cgi_ = true;
    return config;
  }

  // The upper-case name wins; a variable that is empty or not text counts as unset.
  auto variable = [&environment](const char* upper, const char* lower_case) {
    for (const char* name : {upper, lower_case}) {
      auto value = environment(name);
      if (value && !value->empty() && is_valid_utf8(*value)) return value;
    }
    return std::optional<std::string>();
  };
  const auto all = variable("ALL_PROXY", "all_proxy");
  const auto http = variable("HTTP_PROXY", "http_proxy");
  const auto https = variable("HTTPS_PROXY", "https_proxy");

  config.all_ = all ? parse_proxy_setting(*all) : std::nullopt;
  config.http_ = http ? parse_proxy_setting(*http) : std::nullopt;
  config.https_ = https ? parse_proxy_setting(*https) : std::nullopt;
  if (const auto no_proxy = variable("NO_PROXY", "no_proxy")) {
    config.exclusions_ = split_entries(*no_proxy);
  }
  config.os_ = std::move(os);
  return config;
}

std::vector<std::optional<ProxyServer>> ProxyConfig::proxies_for(const std::string& url) const {
  const std::vector<std::optional<ProxyServer>> direct{std::nullopt};
  if (from_cgi_) return direct;
  const UrlHandle parsed = parse(url, 0);
  if (!parsed) return direct;
  const std::string scheme = ascii_lower(part(parsed.get(), CURLUPART_SCHEME));
  if ((scheme != "http" && scheme != "https") || any_covers(exclusions_, url)) return direct;
  // The scheme's own variable, then the system's answer, then ALL_PROXY.
  if (const auto& proxy = scheme == "http" ? http_ : https_) return {proxy};
  std::vector<std::optional<ProxyServer>> proxies;
  bool names_a_proxy = false;
  for (const std::string& entry : os_ ? os_(url) : std::vector<std::string>{}) {
    if (entry == kDirectRoute) {
      proxies.emplace_back(std::nullopt);
    } else if (auto proxy = parse_proxy_setting(entry)) {
      proxies.emplace_back(std::move(proxy));
      names_a_proxy = true;
    }
  }
  if (names_a_proxy) return proxies;
  return {all_};
}

std::optional<SchemeProxies> ProxyConfig::environment_proxies() const {
  if (from_cgi_) return SchemeProxies{};
  if (!http_ && !https_ && !all_) return std::nullopt;
  return SchemeProxies{http_, https_, all_, exclusions_};
}

std::optional<ProxyServer> ProxyConfig::proxy_for(const std::string& url) const {
  return proxies_for(url).front();
}

std::vector<ProxyRoute> ProxyConfig::routes_for(const std::string& url) const {
  std::vector<ProxyRoute> routes;
  // The proxy is chosen for the URL asked for; libcurl applies the exclusions
  // again to every redirect, and keeps this proxy for the hops it does not exclude.
  for (const auto& proxy : proxies_for(url)) {
    routes.push_back(proxy ? ProxyRoute{proxy->connect_url(), libcurl_no_proxy(exclusions_)}
                           : ProxyRoute{});
  }
  return routes;
}

ProxyRoute explicit_route(const ProxyRoute& proxy, const std::string& url) {
  if (any_covers(split_entries(proxy.no_proxy), url)) return {};
  return proxy;
}

ProxyConfig system_proxy_config(const OsProxySource& os_resolver) {
  return ProxyConfig::from_system(process_environment, os_resolver);
}

std::optional<std::string> system_proxy_address(const ProxyConfig& config,
                                                const std::optional<std::string>& url) {
  const std::vector<std::string> asked =
      url ? std::vector<std::string>{*url}
          : std::vector<std::string>{"http://localhost", "https://localhost"};
  for (const std::string& address : asked) {
    if (const auto proxy = config.proxy_for(address)) return proxy->address();
  }
  return std::nullopt;
}

}  // namespace installer
