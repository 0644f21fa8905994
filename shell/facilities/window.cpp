/*
 * Lets the page act on its window and read its state. Two local helpers do the registering:
 * `action` binds a WindowHost member that takes and returns nothing, and `query` binds a function
 * that picks one value out of the host's WindowState. The handlers run immediately and keep a
 * reference to the host, so it must outlive them. Adding a facility of either kind takes one more
 * line in the matching list.
 */
#include "shell/facilities/families.hpp"

#include <functional>

namespace installer::facilities {

void register_window(CommandDispatcher& facilities, WindowHost& host) {
  // `facilities` is used only while registering; the stored handler keeps just the host reference
  // and a copy of the member pointer.
  auto action = [&](std::string name, void (WindowHost::*act)()) {
    facilities.add(std::move(name), Runs::immediately,
                   [&host, act](const ArgumentReader&, const AppHandle&) -> Result<Json> {
                     (host.*act)();
                     // The member returns nothing, so this answer says only that the call was
                     // made, not what became of the window.
                     return done_json();
                   });
  };
  action("window.close", &WindowHost::request_close);
  action("window.destroy", &WindowHost::destroy);
  action("window.hide", &WindowHost::hide);
  action("window.start_dragging", &WindowHost::start_dragging);
  action("window.toggle_maximize", &WindowHost::toggle_maximize);

  // std::function gives the differing lambdas below one type, and each handler stores its own
  // copy.
  auto query = [&](std::string name, std::function<Json(const WindowState&)> read) {
    facilities.add(std::move(name), Runs::immediately,
                   [&host, read](const ArgumentReader&, const AppHandle&) -> Result<Json> {
                     // The state is asked for anew on every call and nothing is cached. A page
                     // that reads size and position in two calls may therefore see the window at
                     // two different moments.
                     return read(host.state());
                   });
  };
  // Neither helper captures anything, and the queries below copy them with [=]. A reference would
  // dangle, since the handlers run after this function has returned.
  auto size = [](int width, int height) { return Json{{"width", width}, {"height", height}}; };
  auto position = [](int x, int y) { return Json{{"x", x}, {"y", y}}; };
  query("window.title", [](const WindowState& s) { return Json(s.title); });
  query("window.theme", [](const WindowState& s) { return Json(s.theme); });
  query("window.inner_size",
        [=](const WindowState& s) { return size(s.inner_width, s.inner_height); });
  query("window.outer_size",
        [=](const WindowState& s) { return size(s.outer_width, s.outer_height); });
  query("window.inner_position",
        [=](const WindowState& s) { return position(s.inner_x, s.inner_y); });
  query("window.outer_position",
        [=](const WindowState& s) { return position(s.outer_x, s.outer_y); });
  query("window.cursor_position",
        [=](const WindowState& s) { return position(s.cursor_x, s.cursor_y); });
  query("window.scale_factor", [](const WindowState& s) { return Json(s.scale_factor); });
  query("window.is_focused", [](const WindowState& s) { return Json(s.focused); });
  query("window.is_visible", [](const WindowState& s) { return Json(s.visible); });
  query("window.is_maximized", [](const WindowState& s) { return Json(s.maximized); });
  query("window.is_minimized", [](const WindowState& s) { return Json(s.minimized); });
  query("window.is_fullscreen", [](const WindowState& s) { return Json(s.fullscreen); });
  query("window.is_decorated", [](const WindowState& s) { return Json(s.decorated); });
  query("window.is_resizable", [](const WindowState& s) { return Json(s.resizable); });
  query("window.is_maximizable", [](const WindowState& s) { return Json(s.maximizable); });
  query("window.is_minimizable", [](const WindowState& s) { return Json(s.minimizable); });
  query("window.is_closable", [](const WindowState& s) { return Json(s.closable); });
  // Ignores the state and answers the fixed list ["main"], so this has to change if the host ever
  // offers a second window.
  query("window.get_all_windows", [](const WindowState&) { return Json::array({"main"}); });
}

}  // namespace installer::facilities
