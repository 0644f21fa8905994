#include "platform/proxy_resolver.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/proxy_config.hpp"
#include "shell/facilities/http_client.hpp"
#include "support/child_answer.hpp"
#include "support/loopback_server.hpp"
#include "support/session_bus.hpp"
#include "support/silent_port.hpp"
#include "support/squid_proxy.hpp"
#include "support/temp_folder.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test_support::LoopbackServer;

// The desktop's proxy settings in a store of the test's own (GSettings'
// keyfile backend under a private configuration folder) on a bus of its own.
// GIO reads both once per process, so every look-up runs in a child that
// sets them up first.
class DesktopProxy : public ::testing::Test {
 protected:
  // The answer of `work` in a child that sees `keyfile` as the desktop's settings.
  std::string with_desktop(const std::string& keyfile, const std::function<std::string()>& work) {
    const fs::path settings = home_.path() / "config/glib-2.0/settings";
    fs::create_directories(settings);
    std::ofstream(settings / "keyfile") << keyfile;
    const auto answer = test_support::answer_from_child([&] {
      ::setenv("HOME", home_.path().c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
      ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
      // GIO follows the GNOME settings on a GNOME desktop.
      ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
      for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                               "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
      }
      return work();
    });
    return answer.value_or("<the child failed>");
  }

  static std::string joined(const std::vector<std::string>& proxies) {
    std::string text;
    for (const auto& proxy : proxies) text += (text.empty() ? "" : " ") + proxy;
    return text;
  }

  std::string resolved(const std::string& keyfile, const std::string& url) {
    return with_desktop(keyfile, [&] { return joined(platform::system_proxies_for(url)); });
  }

  // Serves the configuration script at /proxy.pac.
  static LoopbackServer script_server(const std::string& script) {
    return LoopbackServer([script](httplib::Server& s) {
      s.Get("/proxy.pac", [script](const httplib::Request&, httplib::Response& res) {
        res.set_content(script, "application/x-ns-proxy-autoconfig");
      });
    });
  }

  // The desktop's own exclusions (loopback among them by default) are
  // emptied: the update server of these tests listens on loopback.
  static std::string auto_mode(const std::string& script_url) {
    return "[system/proxy]\nmode='auto'\nignore-hosts=@as []\nautoconfig-url='" + script_url +
           "'\n";
  }

  test_support::TempFolder home_{"desktop-proxy"};
  test_support::SessionBus bus_;
};

TEST_F(DesktopProxy, TheResolverFollowsManualSettingsAndConfigurationScripts) {
  const LoopbackServer scripts = script_server(
      "function FindProxyForURL(url, host) {\n"
      "  if (host == 'intranet.test') return 'DIRECT';\n"
      "  return 'PROXY 127.0.0.1:9; PROXY 127.0.0.1:3128; DIRECT';\n"
      "}\n");
  const std::string manual =
      "[system/proxy]\nmode='manual'\nignore-hosts=['intranet.test']\n"
      "[system/proxy/http]\nhost='office.test'\nport=3128\nuse-authentication=true\n"
      "authentication-user='alice'\nauthentication-password='s3cret'\n";
  struct Case {
    const char* what;
    std::string keyfile;
    std::string url;
    std::string answer;
  };
  for (const Case& c : {
           Case{"manual, with the desktop's sign-in", manual, "http://updates.test/latest.yml",
                "http://alice:s3cret@office.test:3128"},
           Case{"manual, an excluded host", manual, "http://intranet.test/", "direct://"},
           Case{"a script's proxies, in order", auto_mode(scripts.url("/proxy.pac")),
                "http://updates.test/latest.yml",
                "http://127.0.0.1:9 http://127.0.0.1:3128 direct://"},
           Case{"a script's direct road", auto_mode(scripts.url("/proxy.pac")),
                "http://intranet.test/", "direct://"},
           Case{"a script that cannot be fetched", auto_mode(scripts.url("/missing.pac")),
                "http://updates.test/latest.yml", "direct://"},
           Case{"no proxy", "[system/proxy]\nmode='none'\n", "http://updates.test/", "direct://"},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(resolved(c.keyfile, c.url), c.answer);
  }
}

// A script that names a dead proxy before the office's: the request goes
// through the office's.
TEST_F(DesktopProxy, RequestsTryTheScriptsProxiesInTurn) {
  const test_support::SquidProxy office;
  const LoopbackServer server([](httplib::Server& s) {
    s.Get("/latest.yml", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("version: 2.0.0", "text/yaml");
    });
  });
  test_support::SilentPort dead;
  dead.close();  // nothing listens there any more: connections are refused
  const std::string dead_proxy = dead.url().substr(7);
  const LoopbackServer scripts =
      script_server("function FindProxyForURL(url, host) { return 'PROXY " + dead_proxy +
                    "; PROXY " + office.url().substr(7) + "'; }\n");

  const std::string answer = with_desktop(auto_mode(scripts.url("/proxy.pac")), [&] {
    auto response = http_fetch(
        HttpRequest{.url = server.url("/latest.yml"), .os_proxies = &platform::system_proxies_for});
    return (response.ok() ? response.value().body : response.error());
  });

  EXPECT_EQ(answer, "version: 2.0.0");
  EXPECT_EQ(office.logged_statuses(1), "200");
}

}  // namespace
}  // namespace installer
