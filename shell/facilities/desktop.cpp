/*
 * Lets the page write text to the clipboard and open web addresses in the browser, the latter only
 * after is_browser_address has accepted them.
 */
#include "shell/facilities/families.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "shell/facilities/facilities.hpp"

namespace installer {

bool is_browser_address(const std::string& url) {
  const std::string lower = ascii_lower(url.substr(0, 8));
  const bool web = lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
  const bool printable = std::none_of(
      url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f || c == ' '; });
  return web && printable && url.size() > lower.find("//") + 2;
}

namespace facilities {

void register_desktop(CommandDispatcher& facilities, WindowHost& host) {
  facilities.add("clipboard.write_text", Runs::immediately,
                 [&host](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   host.write_clipboard_text(args.string("text"));
                   return done_json();
                 });
  facilities.add("opener.open_url", Runs::immediately,
                 [&host](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   const std::string url = args.string("url");
                   if (!is_browser_address(url)) {
                     return fail("not allowed to open " + url + ": only http and https addresses");
                   }
                   return to_answer(host.open_in_browser(url));
                 });
}

}  // namespace facilities
}  // namespace installer
