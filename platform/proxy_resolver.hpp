#pragma once
// Where the operating system sends a request: its proxy settings, its
// auto-configuration script and discovery, as the system itself resolves them.

#include <string>
#include <vector>

namespace installer::platform {

// The proxies the system names for `url`, in order, as an OsProxySource
// answers (core/os_proxy.hpp). A resolution that fails (a script that cannot
// be fetched or run) answers nothing, so the request goes direct, and says so
// on the standard error. Safe on any thread; blocks while a script runs.
std::vector<std::string> system_proxies_for(const std::string& url);

}  // namespace installer::platform
