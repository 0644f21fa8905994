#include "shell/bridge/permission_set.hpp"

#include <algorithm>
#include <iterator>

namespace installer {
namespace {

constexpr std::string_view kGranted[] = {
    // Window: closing, hiding, dragging, maximise toggling and read-only queries.
    "window.close",
    "window.destroy",
    "window.hide",
    "window.start_dragging",
    "window.toggle_maximize",
    "window.title",
    "window.theme",
    "window.inner_size",
    "window.outer_size",
    "window.inner_position",
    "window.outer_position",
    "window.scale_factor",
    "window.cursor_position",
    "window.is_focused",
    "window.is_visible",
    "window.is_maximized",
    "window.is_minimized",
    "window.is_fullscreen",
    "window.is_decorated",
    "window.is_resizable",
    "window.is_maximizable",
    "window.is_minimizable",
    "window.is_closable",
    "window.get_all_windows",
    // Application.
    "app.name",
    "app.version",
    "app.identifier",
    "app.shell_version",
    // Paths.
    "path.resolve_directory",
    "path.resolve",
    "path.normalize",
    "path.join",
    "path.dirname",
    "path.extname",
    "path.basename",
    "path.is_absolute",
    // Clipboard: writing text only.
    "clipboard.write_text",
    // Native dialogs.
    "dialog.ask",
    "dialog.confirm",
    "dialog.message",
    "dialog.open",
    "dialog.save",
    // HTTP client (its URL scope is checked by the client itself).
    "http.fetch",
    "http.fetch_cancel",
    // Opening an address in the default browser; executing programs is not granted.
    "opener.open_url",
    // Transfer.
    "transfer.download",
    "transfer.upload",
};

}  // namespace

bool permits(std::string_view operation) {
  return std::find(std::begin(kGranted), std::end(kGranted), operation) != std::end(kGranted);
}

std::string refused_operation_text(std::string_view operation) {
  return std::string(operation) + " not allowed: window main has no permission for it";
}

}  // namespace installer
