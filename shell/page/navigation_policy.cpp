#include "shell/page/navigation_policy.hpp"

#include "shell/facilities/facilities.hpp"

namespace installer {

bool is_page_address(std::string_view url, std::string_view page_origin) {
  // The origin must end at a slash: "app://localhost.example/" and
  // "app://localhost@elsewhere/" name other hosts.
  return url.size() > page_origin.size() && url.starts_with(page_origin) &&
         url[page_origin.size()] == '/';
}

NavigationVerdict decide_navigation(const NavigationRequest& request,
                                    std::string_view page_origin) {
  // What the user clicks goes where the page's own links go; a script, a
  // redirect, a form or a drop decides nothing.
  if (request.link_followed_by_user && is_browser_address(request.url)) {
    return NavigationVerdict::open_in_browser;
  }
  if (request.new_window) return NavigationVerdict::refuse;
  return is_page_address(request.url, page_origin) ? NavigationVerdict::allow
                                                   : NavigationVerdict::refuse;
}

}  // namespace installer
