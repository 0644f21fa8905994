/*
 * Keeps proxy sign-ins in maps keyed by the proxy's address; ask_mutex_ is taken before mutex_,
 * which guards the maps and the prompt.
 */
#include "services/proxy_credentials.hpp"

#include <utility>

namespace installer {

ProxyCredentials& ProxyCredentials::shared() {
  static ProxyCredentials store;
  return store;
}

void ProxyCredentials::remember(const std::string& proxy, ProxyCredential credential) {
  std::lock_guard lock(mutex_);
  known_[proxy] = std::move(credential);
}

std::optional<ProxyCredential> ProxyCredentials::find(const std::string& proxy) const {
  std::lock_guard lock(mutex_);
  const auto found = known_.find(proxy);
  if (found == known_.end()) return std::nullopt;
  return found->second;
}

void ProxyCredentials::set_prompt(ProxySignInPrompt prompt) {
  std::lock_guard lock(mutex_);
  prompt_ = std::move(prompt);
}

std::optional<ProxyCredential> ProxyCredentials::ask_once(const std::string& proxy) {
  // One asker at a time: a second one for the same proxy finds the first's answer.
  std::lock_guard asking(ask_mutex_);
  // Copied under mutex_ but called after its release, so find and remember don't block while the
  // user types. The prompt must not call ask_once: ask_mutex_ is still held.
  ProxySignInPrompt prompt;
  {
    std::lock_guard lock(mutex_);
    if (!prompt_) return std::nullopt;
    if (asked_[proxy]) {
      const auto found = known_.find(proxy);
      return found == known_.end() ? std::nullopt : std::optional(found->second);
    }
    // Marked before prompting, so a declined prompt counts too: later calls return nullopt unless
    // remember has stored a sign-in.
    asked_[proxy] = true;
    prompt = prompt_;
  }
  auto answer = prompt(proxy);
  if (answer) remember(proxy, *answer);
  return answer;
}

// The prompt stays set, so the next ask_once asks again.
void ProxyCredentials::clear() {
  std::lock_guard lock(mutex_);
  known_.clear();
  asked_.clear();
}

}  // namespace installer
