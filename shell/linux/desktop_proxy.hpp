#pragma once
// The desktop's network proxy settings, as the operating system's proxy
// settings of the system proxy configuration.

#include "core/os_proxy.hpp"

namespace installer::linux_shell {

// GNOME's manual proxy mode gives the web and secure web proxies; any other
// mode, or a desktop without those settings, gives none. Safe on any thread.
OsProxySettings read_desktop_proxy_settings();

}  // namespace installer::linux_shell
