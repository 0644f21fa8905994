#pragma once
// The sign-ins known for proxies during this run, shared by every request of
// the host and by the web view: those the settings carried (a proxy URL's
// user and password) and those the user typed. Held in memory only, never
// written, logged or reported.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace installer {

struct ProxyCredential {
  std::string user;      // as typed, not percent-encoded
  std::string password;  // as typed, not percent-encoded
};

// Asks the user for a sign-in to the proxy named (its address, without
// credentials); nullopt when the user declines.
using ProxySignInPrompt = std::function<std::optional<ProxyCredential>(const std::string& proxy)>;

class ProxyCredentials {
 public:
  // The one store of the process.
  static ProxyCredentials& shared();

  // `proxy` is the proxy's address as ProxyServer::address() writes it.
  void remember(const std::string& proxy, ProxyCredential credential);
  std::optional<ProxyCredential> find(const std::string& proxy) const;

  // The user is asked at most once per proxy and run; concurrent askers wait
  // for that one answer, later ones get it again. Without a prompt nobody is
  // asked and the answer is nullopt.
  void set_prompt(ProxySignInPrompt prompt);
  std::optional<ProxyCredential> ask_once(const std::string& proxy);
  // Forgets every sign-in, the asked ones included (for tests).
  void clear();

 private:
  std::mutex ask_mutex_;
  mutable std::mutex mutex_;
  std::map<std::string, ProxyCredential> known_;
  std::map<std::string, bool> asked_;
  ProxySignInPrompt prompt_;
};

}  // namespace installer
