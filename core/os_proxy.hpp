#pragma once
// The operating system's answer to where a request goes, as the platform layer
// gives it. The shell hands the resolver to the commands; the proxy
// configuration consumes it.

#include <functional>
#include <string>
#include <vector>

namespace installer {

// The proxies the operating system names for one URL, in the order to try
// them, each as a URL ("http://user:password@host:port", "socks5://host:port");
// "direct://" stands for going straight to the server. Empty when the system
// has nothing to say: the request then goes straight to the server.
using OsProxySource = std::function<std::vector<std::string>(const std::string& url)>;

// Stands for "no proxy" in an OsProxySource's answer.
inline constexpr const char* kDirectRoute = "direct://";

}  // namespace installer
