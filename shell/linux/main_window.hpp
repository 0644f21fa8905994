#pragma once
// Window "main": a GTK window holding the web view, and the window operations
// the page's facilities ask for.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/startup/application_record.hpp"
#include "shell/window_host.hpp"

namespace installer::linux_shell {

class MainWindow final : public WindowHost {
 public:
  // The view must be fresh; the window takes it as its only child.
  MainWindow(GtkApplication* app, const WindowRecord& record, WebKitWebView* view);

  WebKitWebView* view() const { return view_; }
  void load(const std::string& url);
  // For a later launch of the installer: un-minimise, show, focus.
  void bring_forward();

  void request_close() override;
  void destroy() override;
  void hide() override;
  void start_dragging() override;
  void toggle_maximize() override;
  WindowState state() const override;
  void show_dialog(const DialogRequest& request, std::function<void(Json)> answer) override;
  void write_clipboard_text(const std::string& text) override;
  Status open_in_browser(const std::string& url) override;
  std::string user_directory(UserDirectory which) const override;
  std::string shell_version() const override;

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static void on_destroyed(GtkWidget*, gpointer self);
  static void on_close_request_answered(GObject* view, GAsyncResult* result, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  // Whether the window may follow the action; links for the browser go there.
  bool decide(WebKitNavigationAction* action, bool new_window);

  // What the record says of the window that GTK keeps no state for.
  bool maximizable_;
  bool minimizable_;
  bool closable_;
  GtkWindow* window_ = nullptr;  // null once destroyed
  WebKitWebView* view_ = nullptr;
  // The press that a page's drag request follows; GTK needs its position and time.
  struct Press {
    guint button = 1;
    gint x_root = 0, y_root = 0;
    guint32 time = GDK_CURRENT_TIME;
  } last_press_;
};

}  // namespace installer::linux_shell
