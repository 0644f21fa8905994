#pragma once
// The web view's requests (the page's analytics and failure log) go the way
// the host's go, and meet a proxy's sign-in with the same credentials.

#include <webkit2/webkit2.h>

namespace installer::linux_shell {

// Gives the view's network the host's decision: the proxies the environment
// names when it names any, else the operating system's resolver, which the
// web engine then asks as the host does.
void share_proxy_decision(WebKitWebsiteDataManager* data);

// Answers the view's proxy challenges from the host's sign-ins, asking the
// user once where none is known; every other challenge is declined, so the
// engine's own dialog never shows.
void answer_sign_ins(WebKitWebView* view);

}  // namespace installer::linux_shell
