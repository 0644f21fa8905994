/*
 * Builds the GTK window around the web view and turns GTK and WebKit signals into decisions about
 * closing, navigating and dragging. The signal handlers are static functions that get the object
 * back through their `self` pointer. Navigation and new-window requests meet in one decision,
 * which lets the page go on, hands the link to the browser or refuses it. Closing can go through
 * the page: a script asks it, and the window is destroyed only if no page bridge took the event.
 * Once GTK has destroyed the window, the stored pointer is null and the window operations do
 * nothing.
 */
#include "shell/linux/main_window.hpp"

#include <string>

#include "services/diagnostics.hpp"
#include "shell/linux/asset_scheme.hpp"
#include "shell/linux/glib_handle.hpp"
#include "shell/linux/native_dialogs.hpp"
#include "shell/page/navigation_policy.hpp"

namespace installer::linux_shell {

MainWindow::MainWindow(GtkApplication* app, const WindowRecord& record, WebKitWebView* view)
    : maximizable_(record.maximizable),
      minimizable_(record.minimizable),
      closable_(record.closable),
      view_(view) {
  // A window made for the application keeps that application running for as long as the window
  // exists.
  window_ = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window_, record.title.c_str());
  // The record's size is the page's size; the frame GTK draws comes on top.
  gtk_widget_set_size_request(GTK_WIDGET(view_), record.width, record.height);
  // The view's size request is also its minimum, so a resizable window can grow but not shrink
  // below the record's size. A window that is not resizable takes its size from that request and
  // not from this default.
  gtk_window_set_default_size(window_, record.width, record.height);
  gtk_window_set_resizable(window_, record.resizable);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  // An empty, zero-height title bar makes GTK draw the window itself: no title
  // text, no buttons, the page from the very top edge, and the frame's shadow.
  if (record.hidden_title) {
    // A width of -1 leaves the width to GTK; only the height is forced to 0. The bar must be set
    // before the window is realised, hence before it is shown further down.
    GtkWidget* title_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(title_bar, -1, 0);
    gtk_widget_set_no_show_all(title_bar, TRUE);
    gtk_window_set_titlebar(window_, title_bar);
  }
  if (!record.shadow) {
    GObjectPtr<GtkCssProvider> no_shadow(gtk_css_provider_new());
    gtk_css_provider_load_from_data(no_shadow.get(), "decoration { box-shadow: none; }", -1,
                                    nullptr);
    // The style context takes its own reference to the provider, so the local owner may drop its
    // one at the end of this block.
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                   GTK_STYLE_PROVIDER(no_shadow.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // The handlers keep a bare `this`, so the object must stay at its address for as long as the
  // window and the view can emit signals.
  g_signal_connect(window_, "delete-event", G_CALLBACK(&MainWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&MainWindow::on_destroyed), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&MainWindow::on_button_press), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&MainWindow::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&MainWindow::on_create), this);
  // A drop would load whatever was dropped; the window takes none.
  gtk_drag_dest_unset(GTK_WIDGET(view_));
  // Shows the view only, not the window: a record that is not visible keeps its window hidden with
  // the content ready for a later show.
  gtk_widget_show_all(GTK_WIDGET(view_));
  if (record.visible) gtk_widget_show(GTK_WIDGET(window_));
  // Presenting also shows a hidden window, so it must depend on `visible` as well as on `focused`.
  if (record.visible && record.focused) gtk_window_present(window_);
}

void MainWindow::load(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

void MainWindow::bring_forward() {
  if (window_ == nullptr) return;
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto& window = *static_cast<MainWindow*>(self);
  if (window.closable_) return FALSE;
  window.request_close();
  return TRUE;  // the page decides
}

// Runs for any destruction, whether destroy() or GTK started it, and so keeps the null checks in
// the other methods truthful.
void MainWindow::on_destroyed(GtkWidget*, gpointer self) {
  static_cast<MainWindow*>(self)->window_ = nullptr;
}

// Only remembers the press for a later start_dragging. Returning FALSE passes the event on, so the
// page still gets its click.
gboolean MainWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto& press = static_cast<MainWindow*>(self)->last_press_;
  press = Press{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                event->time};
  return FALSE;
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
  // A response follows a request that was decided here already.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // The cast holds because just the navigation and new-window types get this far; a response
  // decision is of another class and has no navigation action.
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const bool allowed = static_cast<MainWindow*>(self)->decide(
      action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // TRUE tells WebKit that the decision has been made here, so its default handler must not make
  // another.
  return TRUE;
}

// The verdict is dropped, as a null widget already refuses the window. The call is made for its
// side effect: a link meant for the browser is still opened there.
GtkWidget* MainWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  // window.open asks here without a policy decision first; no window is ever made.
  static_cast<MainWindow*>(self)->decide(action, /*new_window=*/true);
  return nullptr;
}

// Works for both policy decisions and window.open. Opening the browser happens inside this call,
// so calling it twice for one action could open the link twice.
bool MainWindow::decide(WebKitNavigationAction* action, bool new_window) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A missing address becomes an empty string. A link click counts as the user's only with a real
  // gesture, so a click made by script does not.
  const NavigationRequest request{
      .url = uri != nullptr ? uri : "",
      .link_followed_by_user = webkit_navigation_action_get_navigation_type(action) ==
                                   WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                               webkit_navigation_action_is_user_gesture(action),
      .new_window = new_window,
  };
  switch (decide_navigation(request, kPageOrigin)) {
    case NavigationVerdict::allow: return true;
    case NavigationVerdict::open_in_browser:
      // A failed launch is only logged; the answer is false either way, so the page stays where it
      // is.
      if (Status opened = open_in_browser(request.url); !opened) print_line(opened.error());
      return false;
    case NavigationVerdict::refuse:
      print_line("refused to show " + quote(request.url));
      return false;
  }
  // Reached only by a verdict without a case above, which is treated as a refusal.
  return false;
}

void MainWindow::request_close() {
  if (window_ == nullptr) return;
  // The page's listeners may keep the window; a page without its bridge
  // (say, one that failed to load) cannot, so the window closes.
  static constexpr const char* kScript =
      "window.__shellBridge ? (window.__shellBridge.event('close-requested', 'null'), true) : "
      "false";
  // The answer comes in a later turn of the main loop, so the window is still there when this
  // method returns. The script's comma expression sends the event first and then yields true.
  webkit_web_view_evaluate_javascript(view_, kScript, -1, nullptr, nullptr, nullptr,
                                      &MainWindow::on_close_request_answered, this);
}

void MainWindow::on_close_request_answered(GObject* view, GAsyncResult* result, gpointer self) {
  GError* raw_error = nullptr;
  // On failure the finish call gives null and sets the error, so a script that threw counts as
  // unanswered and the window closes. The type check keeps a value that is not a boolean from
  // being converted to one.
  GObjectPtr<JSCValue> value(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw_error));
  GErrorPtr error(raw_error);
  const bool page_listens =
      value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
  // When the bridge took the event, the window stays until something calls destroy().
  if (!page_listens) static_cast<MainWindow*>(self)->destroy();
}

void MainWindow::destroy() {
  // Destroying emits "destroy", which runs on_destroyed and clears `window_`; a second call
  // therefore does nothing.
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}

void MainWindow::hide() {
  if (window_ != nullptr) gtk_widget_hide(GTK_WIDGET(window_));
}

void MainWindow::start_dragging() {
  if (window_ == nullptr) return;
  // The window manager carries out the move and needs the button, root position and time of the
  // press that began it. Before any press is seen, the defaults stand: button 1 at 0,0 with the
  // current time.
  gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_.button), last_press_.x_root,
                             last_press_.y_root, last_press_.time);
}

void MainWindow::toggle_maximize() {
  if (window_ == nullptr) return;
  // Both calls are requests to the window manager, so state() may report the old value until it
  // has acted.
  if (gtk_window_is_maximized(window_)) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

WindowState MainWindow::state() const {
  WindowState state;
  // A destroyed window reports the defaults of WindowState.
  if (window_ == nullptr) return state;
  GtkWidget* widget = GTK_WIDGET(window_);
  state.title = gtk_window_get_title(window_) != nullptr ? gtk_window_get_title(window_) : "";
  gtk_window_get_size(window_, &state.inner_width, &state.inner_height);
  gtk_window_get_position(window_, &state.inner_x, &state.inner_y);
  // The outer frame starts as a copy of the inner one, for a window that has no GdkWindow yet. An
  // unrealised 800 by 600 window thus reports 800 by 600 for both.
  state.outer_width = state.inner_width;
  state.outer_height = state.inner_height;
  state.outer_x = state.inner_x;
  state.outer_y = state.inner_y;
  state.scale_factor = gtk_widget_get_scale_factor(widget);
  state.focused = gtk_window_is_active(window_);
  state.visible = gtk_widget_get_visible(widget);
  state.maximized = gtk_window_is_maximized(window_);
  state.resizable = gtk_window_get_resizable(window_);
  state.maximizable = maximizable_;
  state.minimizable = minimizable_;
  state.closable = closable_;
  // The GdkWindow exists only once the widget is realised. Until then, the minimised and
  // fullscreen flags and the cursor position keep their defaults.
  if (GdkWindow* gdk_window = gtk_widget_get_window(widget)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk_window, &frame);
    state.outer_x = frame.x;
    state.outer_y = frame.y;
    state.outer_width = frame.width;
    state.outer_height = frame.height;
    const GdkWindowState flags = gdk_window_get_state(gdk_window);
    state.minimized = (flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
    state.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
      if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
        // The position is in root window coordinates, not relative to the page; the null argument
        // skips the screen.
        gdk_device_get_position(pointer, nullptr, &state.cursor_x, &state.cursor_y);
      }
    }
  }
  gboolean prefers_dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefers_dark,
               nullptr);
  state.theme = prefers_dark ? "dark" : "light";
  return state;
}

void MainWindow::show_dialog(const DialogRequest& request, std::function<void(Json)> answer) {
  // After destruction the parent is null, and the dialog opens without one.
  show_native_dialog(window_, request, std::move(answer));
}

void MainWindow::write_clipboard_text(const std::string& text) {
  // The length counts bytes, not characters: a lone "é" in UTF-8 passes 2.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                         static_cast<gint>(text.size()));
}

Status MainWindow::open_in_browser(const std::string& url) {
  GError* raw_error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw_error)) return done();
  GErrorPtr error(raw_error);
  return fail("failed to open " + url + ": " + (error ? error->message : "no handler"));
}

std::string MainWindow::user_directory(UserDirectory which) const {
  // GLib owns the returned strings and the result is a copy. These are the user's base
  // directories, with no folder of the application added.
  switch (which) {
    case UserDirectory::cache: return g_get_user_cache_dir();
    case UserDirectory::data: return g_get_user_data_dir();
    case UserDirectory::config: return g_get_user_config_dir();
    case UserDirectory::home: return g_get_home_dir();
    case UserDirectory::temp: return g_get_tmp_dir();
  }
  return g_get_tmp_dir();
}

std::string MainWindow::shell_version() const {
  // These functions report the library loaded at run time, which may be newer than the headers
  // used for the build.
  return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace installer::linux_shell
