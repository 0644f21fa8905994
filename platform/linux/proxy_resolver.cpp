#include "platform/proxy_resolver.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <memory>

namespace installer::platform {
namespace {

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct StrvFree {
  void operator()(gchar** list) const { g_strfreev(list); }
};

}  // namespace

// GIO's default resolver follows the desktop: its manual settings with their
// exclusions, an auto-configuration script (run by glib-networking's PAC
// runner) and discovery; without a desktop it reads the proxy variables.
std::vector<std::string> system_proxies_for(const std::string& url) {
  GError* raw_error = nullptr;
  const std::unique_ptr<gchar*, StrvFree> proxies(
      g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(), nullptr, &raw_error));
  const std::unique_ptr<GError, ErrorFree> error(raw_error);
  if (error) {
    std::fprintf(stderr, "proxy resolution failed for %s (%s); going direct\n", url.c_str(),
                 error->message);
    return {};
  }
  std::vector<std::string> answer;
  for (gchar** proxy = proxies.get(); proxy != nullptr && *proxy != nullptr; ++proxy) {
    answer.emplace_back(*proxy);
  }
  return answer;
}

}  // namespace installer::platform
