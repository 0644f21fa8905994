/*
 * Runs decide_navigation over a table of addresses and checks which are loaded in the window,
 * which are handed to the browser and which are refused. The verdict depends on the address, on
 * the page's own origin and on whether the user clicked.
 */
#include "shell/page/navigation_policy.hpp"

#include <gtest/gtest.h>

namespace installer {
namespace {

// A plain prefix comparison with this would also accept a longer host name, a port or user
// information after it, so the table demands a slash there; the bare origin is refused too.
constexpr const char* kOrigin = "app://localhost";

TEST(NavigationPolicy, OnlyThePageRunsInTheWindowAndUserLinksGoToTheBrowser) {
  using enum NavigationVerdict;
  // The two flags after an address mark a click by the user and a request for a new window. A
  // click does not open everything: a clicked file address stays refused, and so does a web
  // address with a line break in it. The page itself is refused a new window.
  const struct {
    const char* name;
    NavigationRequest request;
    NavigationVerdict verdict;
  } cases[] = {
      {"the page document", {"app://localhost/index.html"}, allow},
      {"another page path", {"app://localhost/no/such/page?x#y"}, allow},
      {"the page, reached by a link", {"app://localhost/index.html", true}, allow},
      {"the bare origin", {"app://localhost"}, refuse},
      {"a longer host", {"app://localhost.example/index.html"}, refuse},
      {"user information before another host", {"app://localhost@example.com/"}, refuse},
      {"a port", {"app://localhost:80/index.html"}, refuse},
      {"another scheme with the same host", {"apps://localhost/index.html"}, refuse},
      {"a script's redirect to the web", {"http://127.0.0.1:8000/page.html"}, refuse},
      {"a server's redirect to the web", {"https://example.com/"}, refuse},
      {"a local file", {"file:///home/user/page.html"}, refuse},
      {"a local file the user clicked", {"file:///home/user/page.html", true}, refuse},
      {"a data document", {"data:text/html,<p>x</p>"}, refuse},
      {"a blank document", {"about:blank"}, refuse},
      {"a script address", {"javascript:alert(1)"}, refuse},
      {"a web link the user clicked", {"http://127.0.0.1:8000/page.html", true}, open_in_browser},
      {"a secure web link the user clicked", {"https://example.com/terms", true}, open_in_browser},
      {"a web link the user clicked, for a new window",
       {"https://example.com/", true, true},
       open_in_browser},
      {"a new window without the user", {"https://example.com/", false, true}, refuse},
      {"a new window of the page itself", {"app://localhost/index.html", false, true}, refuse},
      {"a clicked web link with a line break", {"http://example.com/\nx", true}, refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_navigation(c.request, kOrigin), c.verdict) << c.name;
  }
}

}  // namespace
}  // namespace installer
