/*
 * Gives WebKit the proxy choice and answers its proxy challenges from the shared ProxyCredentials.
 * Setting up the proxies leaves any sign-in out of the addresses and remembers it; a later
 * challenge looks there first. A known sign-in is used at once on a first challenge, while a
 * missing or rejected one sends the question to a detached worker, whose answer returns through
 * the main loop.
 */
#include "shell/linux/web_view_proxy.hpp"

#include <string>
#include <thread>
#include <vector>

#include "services/proxy_config.hpp"
#include "services/proxy_credentials.hpp"

namespace installer::linux_shell {
namespace {

struct ProxySettingsFree {
  void operator()(WebKitNetworkProxySettings* settings) const {
    webkit_network_proxy_settings_free(settings);
  }
};

// The engine is handed addresses only; it asks for the sign-in itself.
std::string engine_address(const std::optional<ProxyServer>& proxy) {
  if (!proxy) return {};
  if (auto credential = proxy->credential()) {
    ProxyCredentials::shared().remember(proxy->address(), std::move(*credential));
  }
  return proxy->scheme + "://" + proxy->host + (proxy->port.empty() ? "" : ":" + proxy->port);
}

void answer_with(WebKitAuthenticationRequest* request,
                 const std::optional<ProxyCredential>& credential) {
  if (!credential) {
    webkit_authentication_request_cancel(request);
    return;
  }
  WebKitCredential* answer =
      webkit_credential_new(credential->user.c_str(), credential->password.c_str(),
                            WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
  webkit_authentication_request_authenticate(request, answer);
  webkit_credential_free(answer);
}

struct PendingAnswer {
  WebKitAuthenticationRequest* request;
  std::optional<ProxyCredential> credential;
};

bool same(const std::optional<ProxyCredential>& a, const std::optional<ProxyCredential>& b) {
  return a && b && a->user == b->user && a->password == b->password;
}

// The user is asked on a worker: the prompt waits for the main loop, which
// must go on meanwhile. The answer goes back to the main loop; a sign-in the
// proxy has just turned down is not offered again.
void ask_then_answer(WebKitAuthenticationRequest* request, std::string proxy,
                     std::optional<ProxyCredential> turned_down) {
  // The request must outlive the signal handler; the main-loop callback drops this reference once
  // it has answered.
  g_object_ref(request);
  std::thread([request, proxy = std::move(proxy), turned_down = std::move(turned_down)] {
    auto answer = ProxyCredentials::shared().ask_once(proxy);
    // A repeat of the rejected sign-in becomes an empty answer, which cancels the request;
    // otherwise the same pair could be offered and refused over and over.
    if (same(answer, turned_down)) answer.reset();
    auto* pending = new PendingAnswer{request, std::move(answer)};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* answer = static_cast<PendingAnswer*>(data);
          answer_with(answer->request, answer->credential);
          g_object_unref(answer->request);
          delete answer;
          return G_SOURCE_REMOVE;
        },
        pending, nullptr);
  }).detach();
}

gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
  if (!webkit_authentication_request_is_for_proxy(request)) {
    webkit_authentication_request_cancel(request);
    return TRUE;
  }
  const std::string proxy = "http://" +
                            std::string(webkit_authentication_request_get_host(request)) + ":" +
                            std::to_string(webkit_authentication_request_get_port(request)) + "/";
  auto known = ProxyCredentials::shared().find(proxy);
  // A retry means the proxy refused what it was given, so the known sign-in then goes along only
  // to be compared with the new answer.
  if (known && !webkit_authentication_request_is_retry(request)) {
    answer_with(request, known);
  } else {
    ask_then_answer(request, proxy, std::move(known));
  }
  // TRUE claims the challenge, even when its answer comes later from the worker.
  return TRUE;
}

}  // namespace

void share_proxy_decision(WebKitWebsiteDataManager* data) {
  const auto fixed = system_proxy_config(OsProxySource{}).environment_proxies();
  if (!fixed) {
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_DEFAULT,
                                                           nullptr);
    return;
  }
  // Environment settings that name no proxy at all mean a direct connection, not the system's
  // resolver.
  if (!fixed->http && !fixed->https && !fixed->other) {
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                           nullptr);
    return;
  }
  // WebKit expects a null-terminated array; its pointers borrow from `fixed`, which lives to the
  // end of this function.
  std::vector<const char*> ignored;
  for (const auto& entry : fixed->exclusions) ignored.push_back(entry.c_str());
  ignored.push_back(nullptr);
  const std::string other = engine_address(fixed->other);
  std::unique_ptr<WebKitNetworkProxySettings, ProxySettingsFree> settings(
      webkit_network_proxy_settings_new(other.empty() ? nullptr : other.c_str(), ignored.data()));
  // `other` above is the default proxy. http and https get an entry of their own only when set,
  // and otherwise fall to that default.
  for (const auto& [scheme, proxy] : {std::pair{"http", &fixed->http}, {"https", &fixed->https}}) {
    const std::string address = engine_address(*proxy);
    if (!address.empty()) {
      webkit_network_proxy_settings_add_proxy_for_scheme(settings.get(), scheme, address.c_str());
    }
  }
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         settings.get());
}

void answer_sign_ins(WebKitWebView* view) {
  g_signal_connect(view, "authenticate", G_CALLBACK(&on_authenticate), nullptr);
}

}  // namespace installer::linux_shell
