#pragma once
// Which documents the window may show. Only the embedded page, from its own
// origin, may ever run in the window: links the user follows to web addresses
// go to the default browser, and every other navigation is refused, in any frame.

#include <string>
#include <string_view>

namespace installer {

enum class NavigationVerdict { allow, open_in_browser, refuse };

struct NavigationRequest {
  std::string url;
  bool link_followed_by_user = false;  // a click on a link, with the user's gesture
  bool new_window = false;             // asks for a window of its own
};

// `page_origin` is the embedded page's origin, such as "app://localhost".
NavigationVerdict decide_navigation(const NavigationRequest& request, std::string_view page_origin);

// Whether `url` names a document of the embedded page.
bool is_page_address(std::string_view url, std::string_view page_origin);

}  // namespace installer
