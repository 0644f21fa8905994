#pragma once
// What the shell's facilities need from the platform's window layer. Every
// member is called on the main thread.

#include <functional>
#include <string>

#include "core/result.hpp"
#include "shell/bridge/bridge.hpp"

namespace installer {

struct WindowState {
  std::string title;
  int inner_width = 0, inner_height = 0, outer_width = 0, outer_height = 0;
  int inner_x = 0, inner_y = 0, outer_x = 0, outer_y = 0;
  int cursor_x = 0, cursor_y = 0;
  double scale_factor = 1.0;
  bool focused = false, visible = false, maximized = false, minimized = false;
  bool fullscreen = false, decorated = true, resizable = false;
  bool maximizable = false, minimizable = false, closable = false;
  std::string theme;  // "light" or "dark"
};

enum class DialogKind { message, ask, confirm, open, save };

struct DialogRequest {
  DialogKind kind = DialogKind::message;
  std::string title;
  std::string message;
  std::string level = "info";  // "info", "warning" or "error"
  std::string ok_label;        // empty: the platform's own label
  std::string cancel_label;
  bool directory = false;  // open: pick folders
  bool multiple = false;   // open: more than one
  std::string default_path;
};

enum class UserDirectory { cache, data, config, home, temp };

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  virtual void request_close() = 0;  // becomes a close request for the page
  virtual void destroy() = 0;
  virtual void hide() = 0;
  virtual void start_dragging() = 0;
  virtual void toggle_maximize() = 0;
  virtual WindowState state() const = 0;

  // `answer` is called once on the main thread with the dialog's JSON result.
  virtual void show_dialog(const DialogRequest& request, std::function<void(Json)> answer) = 0;
  virtual void write_clipboard_text(const std::string& text) = 0;
  virtual Status open_in_browser(const std::string& url) = 0;
  virtual std::string user_directory(UserDirectory which) const = 0;
  virtual std::string shell_version() const = 0;
};

}  // namespace installer
