// The GTK application: single instance per user, window "main" with its web
// view, the page bridge, the keyboard shortcuts of a default menu, and the
// event loop.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <source_location>
#include <vector>

#include "platform/proxy_resolver.hpp"
#include "services/diagnostics.hpp"
#include "services/proxy_credentials.hpp"
#include "shell/bridge/call_router.hpp"
#include "shell/crash/crash_report.hpp"
#include "shell/facilities/facilities.hpp"
#include "shell/linux/asset_scheme.hpp"
#include "shell/linux/automation.hpp"
#include "shell/linux/glib_handle.hpp"
#include "shell/linux/main_thread.hpp"
#include "shell/linux/main_window.hpp"
#include "shell/linux/native_dialogs.hpp"
#include "shell/linux/page_outbox.hpp"
#include "shell/linux/proxy_sign_in_dialog.hpp"
#include "shell/linux/single_instance.hpp"
#include "shell/linux/web_view_proxy.hpp"
#include "shell/os_shell.hpp"
#include "shell/page/page_globals.hpp"
#include "shell/page/page_recovery.hpp"
#include "shell/startup/release_trust.hpp"

namespace installer::os_shell {
namespace {

// The window a widget sits in; null while it sits in none.
GtkWindow* toplevel_of(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  return gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
}

using linux_shell::GObjectPtr;

constexpr const char* kBridgeHandler = "shell";
// The handler lives in a script world of its own: scripts of a document, its
// frames included, run in their page's world and cannot see it. Only the relay
// below runs there, and only in the top frame of the page's own documents, so
// nothing else that might get into the window can call the host.
constexpr const char* kBridgeWorld = "installer-bridge";
// Tells the host the page's language (its document's lang), for a dialog the
// host may have to show once the page is gone.
constexpr const char* kLanguageHandler = "language";
// Takes the page's calls from events on its document (names and details as
// the page's bridge module sends them) and answers the same way; passes on
// each language the page sets on its document. Every call is answered: one
// whose detail cannot be read here (it failed to cross from the page's world)
// or carries no id, and one whose message cannot be posted, at once with an
// error, without an id when none could be read; the page takes such an answer
// as the one for the call it is dispatching. A message that is not text, or is
// longer than the host takes, is refused here, before it costs the host
// anything: any other value would be serialised, posted and rebuilt in the
// host whatever its size, and a text's length in UTF-16 units is at most its
// length in UTF-8 bytes.
std::string relay_script() {
  return R"js((() => {
  const language = window.webkit.messageHandlers.language;
  new MutationObserver(() => language.postMessage(document.documentElement.lang)).observe(
      document, { attributes: true, attributeFilter: ['lang'], subtree: true });
  const shell = window.webkit.messageHandlers.shell;
  const reply = (id, ok, payload) => document.dispatchEvent(new CustomEvent('installer-host-reply',
      { detail: { id, ok, payload } }));
  const unreadable = 'the host could not read the call';
  const longest = )js" +
         std::to_string(kMaxCallBytes) + ";\n  const tooLarge = " + json_text(too_large_text()) +
         ";\n  const notText = " + json_text(malformed_call_text()) + R"js(;
  document.addEventListener('installer-host-call', (event) => {
    event.preventDefault();
    let id = null;
    let posted;
    try {
      const call = event.detail;
      if (call === null || call === undefined) throw new TypeError('no call');
      id = typeof call.id === 'number' || typeof call.id === 'string' ? call.id : null;
      if (id === null) throw new TypeError('no id');
      const message = call.message;
      if (typeof message !== 'string') {
        reply(id, false, notText);
        return;
      }
      if (message.length > longest) {
        reply(id, false, tooLarge);
        return;
      }
      posted = shell.postMessage(message);
    } catch {
      reply(id, false, unreadable);
      return;
    }
    posted.then((text) => reply(id, true, text),
        (error) => reply(id, false, error instanceof Error ? error.message : String(error)));
  });
})();)js";
}
// The reply to one page call and the context its answer is made in, both the
// web engine's: made on the main thread and released there.
struct PendingReply {
  linux_shell::ScriptReply reply;
  linux_shell::EngineObject<JSCContext> context;
};

// Settles one page call through the outbox, so that channel messages sent
// before the answer reach the page before it. The reply is moved into the
// task, never copied: the task runs on the main thread (or is dropped there,
// by an outbox whose page has gone), and the worker that settled the call and
// then drops the responder holds nothing of the engine's.
std::shared_ptr<Responder> responder_for(std::shared_ptr<linux_shell::PageOutbox> outbox,
                                         WebKitScriptMessageReply* reply, JSCContext* context) {
  auto pending = std::make_shared<PendingReply>(
      PendingReply{linux_shell::ScriptReply(webkit_script_message_reply_ref(reply)),
                   linux_shell::retain_engine_object(context)});
  return std::make_shared<Responder>([outbox, pending = std::move(pending)](
                                         bool ok, std::string payload) mutable {
    outbox->post([pending = std::move(pending), ok, payload = std::move(payload)] {
      if (ok) {
        GObjectPtr<JSCValue> value(jsc_value_new_string(pending->context.get(), payload.c_str()));
        webkit_script_message_reply_return_value(pending->reply.get(), value.get());
      } else {
        linux_shell::GCharPtr text(g_utf8_make_valid(payload.c_str(), -1));
        webkit_script_message_reply_return_error_message(pending->reply.get(), text.get());
      }
    });
  });
}

class Shell {
 public:
  Shell(const ApplicationRecord& record, CommandDispatcher& commands, TaskPool& page_pool)
      : record_(record), assets_(record.assets), commands_(commands), facilities_(page_pool) {}

  // Crash reports still on their way go out before the process ends.
  void wait_for_reports() {
    for (auto& report : reports_) report.wait();
  }

  // Once the installer has given up on its page: the status it ends with.
  std::optional<int> exit_status() const { return exit_status_; }

  void activate(GtkApplication* app) {
    if (window_) return window_->bring_forward();
    create_window(app);
  }

  void request_close() {
    if (window_) window_->request_close();
  }

  void edit(const char* command) {
    if (window_) webkit_web_view_execute_editing_command(window_->view(), command);
  }

 private:
  void create_window(GtkApplication* app) {
    const std::string data_dir = std::string(g_get_user_data_dir()) + "/" + record_.identifier;
    const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + record_.identifier;
    // A persistent store, so the page's localStorage outlives the process.
    GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", (data_dir + "/webview").c_str(), "base-cache-directory",
        (cache_dir + "/webview").c_str(), nullptr));
    linux_shell::share_proxy_decision(data.get());
    context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    linux_shell::register_asset_scheme(context_.get(), assets_);

    const bool automation = linux_shell::automation_allowed();
    if (automation) {
      webkit_web_context_set_automation_allowed(context_.get(), TRUE);
      g_signal_connect(context_.get(), "automation-started", G_CALLBACK(&Shell::on_automation),
                       this);
    }

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    const std::string globals(kPageGlobalsScript);
    WebKitUserScript* script =
        webkit_user_script_new(globals.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
    const std::string page_documents = std::string(linux_shell::kPageOrigin) + "/*";
    const char* const relay_allowed[] = {page_documents.c_str(), nullptr};
    const std::string relay_text = relay_script();
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        relay_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, relay_allowed, nullptr);
    webkit_user_content_manager_add_script(content.get(), relay);
    webkit_user_script_unref(relay);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content.get(), kBridgeHandler, kBridgeWorld);
    g_signal_connect(content.get(), "script-message-with-reply-received::shell",
                     G_CALLBACK(&Shell::on_message), this);
    webkit_user_content_manager_register_script_message_handler_in_world(
        content.get(), kLanguageHandler, kBridgeWorld);
    g_signal_connect(content.get(), "script-message-received::language",
                     G_CALLBACK(&Shell::on_language), this);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                              "user-content-manager", content.get(),
                                              "is-controlled-by-automation", automation, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // The inspector stays out of reach of a production launch.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The window is small and its page simple, so the web process paints it
    // itself. Composited, a machine without a graphics processor composites
    // through software OpenGL: an installation then cost the web process
    // three to four seconds of processor time more than the archiver and the
    // download beside it could spare, and 60 MiB more memory.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    linux_shell::answer_sign_ins(view);
    ProxyCredentials::shared().set_prompt(linux_shell::sign_in_prompt(
        [this] { return window_ ? toplevel_of(GTK_WIDGET(window_->view())) : nullptr; },
        [this] { return page_language_; }));
    window_ = std::make_unique<linux_shell::MainWindow>(app, record_.window, view);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Shell::on_web_process_terminated),
                     this);
    register_facilities(facilities_, *window_, record_);
    begin_page();
    load_page();
  }

  // Every page gets an outbox and a router of its own: a call, and each
  // channel it opens, answers only the page that made it.
  void begin_page() {
    outbox_ = std::make_shared<linux_shell::PageOutbox>(window_->view());
    router_ = std::make_unique<CallRouter>(
        commands_, facilities_,
        [outbox = outbox_](std::uint32_t id) {
          return Channel(id, [outbox](std::uint32_t channel, std::string message) {
            outbox->post_channel_message(channel, std::move(message));
          });
        },
        AppHandle{executable_dir(), platform::system_proxies_for, compiled_release_trust(),
                  record_.archiver});
  }

  void load_page() {
    window_->load(std::string(linux_shell::kPageOrigin) + "/" + record_.window.url);
  }

  static void on_language(WebKitUserContentManager*, WebKitJavascriptResult* result,
                          gpointer self) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    linux_shell::GCharPtr text(jsc_value_to_string(value));
    static_cast<Shell*>(self)->page_language_ = text.get();
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self) {
    // The host ends it only when the view goes, and then there is nothing to recover.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    static_cast<Shell*>(self)->page_ended(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                              ? PageEnd::memory_limit
                                              : PageEnd::crashed);
  }

  void page_ended(PageEnd end, std::source_location where = std::source_location::current()) {
    const char* message = page_end_message(end);
    print_line(std::string("the page's web process ended: ") + message);
    // Sent beside the event loop, which the server's answer must not hold up.
    reports_.push_back(std::async(std::launch::async, [text = crash_text({message, true, where})] {
      send_crash_report(text);
    }));
    // Commands of the page that has gone may still run; their answers and
    // messages are dropped with its outbox, which their calls keep alive.
    outbox_->retire();
    retired_outboxes_.push_back(outbox_);
    begin_page();
    if (recovery_.on_page_ended(PageRecovery::Clock::now()) == PageRecovery::Action::reload) {
      print_line("loading the page again");
      return load_page();
    }
    const std::string text = stopped_working_text(page_language_);
    print_line("showing the error " + quote(text));
    linux_shell::run_error_dialog(nullptr, record_.window.title, text);
    wait_for_reports();
    exit_status_ = 1;
    window_->destroy();
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self) {
    auto& shell = *static_cast<Shell*>(self);
    auto responder = responder_for(shell.outbox_, reply, jsc_value_get_context(message));
    if (!jsc_value_is_string(message)) {
      responder->reject(malformed_call_text());
      return TRUE;
    }
    linux_shell::GCharPtr text(jsc_value_to_string(message));
    shell.router_->route(text.get(), std::move(responder));
    return TRUE;
  }

  // WebKit takes the version as three numbers; the record states it as text.
  static void set_version(WebKitApplicationInfo* info, const std::string& version) {
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
  }

  static void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, static_cast<Shell*>(self)->record_.product_name.c_str());
    set_version(info, static_cast<Shell*>(self)->record_.version);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Shell::on_automation_view), self);
  }

  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self) {
    auto& shell = *static_cast<Shell*>(self);
    return shell.window_ ? shell.window_->view() : nullptr;
  }

  const ApplicationRecord& record_;
  AssetTable assets_;
  CommandDispatcher& commands_;
  CommandDispatcher facilities_;
  GObjectPtr<WebKitWebContext> context_;
  std::unique_ptr<linux_shell::MainWindow> window_;
  // The current page's; shared with every pending call: a worker may answer
  // after the window or the page is gone.
  std::shared_ptr<linux_shell::PageOutbox> outbox_;
  std::unique_ptr<CallRouter> router_;
  std::vector<std::shared_ptr<linux_shell::PageOutbox>> retired_outboxes_;
  PageRecovery recovery_;
  std::string page_language_;  // as the page last set it
  std::vector<std::future<void>> reports_;
  std::optional<int> exit_status_;
};

void add_action(GtkApplication* app, const char* name, const char* accelerator,
                void (*activate)(GSimpleAction*, GVariant*, gpointer), Shell* shell,
                const char* editing_command = nullptr) {
  GObjectPtr<GSimpleAction> action(g_simple_action_new(name, nullptr));
  g_object_set_data(G_OBJECT(action.get()), "command", const_cast<char*>(editing_command));
  g_signal_connect(action.get(), "activate", G_CALLBACK(activate), shell);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action.get()));
  const std::string detailed = std::string("app.") + name;
  const char* accelerators[] = {accelerator, nullptr};
  gtk_application_set_accels_for_action(app, detailed.c_str(), accelerators);
}

void edit_action(GSimpleAction* action, GVariant*, gpointer shell) {
  const auto* command = static_cast<const char*>(g_object_get_data(G_OBJECT(action), "command"));
  static_cast<Shell*>(shell)->edit(command);
}

// No menu bar is shown (the page fills the window), but the shortcuts of a
// default application menu work: quit asks the page like any close request.
void install_default_menu(GtkApplication* app, Shell* shell) {
  add_action(
      app, "quit", "<Primary>q",
      [](GSimpleAction*, GVariant*, gpointer self) { static_cast<Shell*>(self)->request_close(); },
      shell);
  add_action(app, "undo", "<Primary>z", &edit_action, shell, WEBKIT_EDITING_COMMAND_UNDO);
  add_action(app, "redo", "<Primary><Shift>z", &edit_action, shell, WEBKIT_EDITING_COMMAND_REDO);
  add_action(app, "cut", "<Primary>x", &edit_action, shell, WEBKIT_EDITING_COMMAND_CUT);
  add_action(app, "copy", "<Primary>c", &edit_action, shell, WEBKIT_EDITING_COMMAND_COPY);
  add_action(app, "paste", "<Primary>v", &edit_action, shell, WEBKIT_EDITING_COMMAND_PASTE);
  add_action(app, "select-all", "<Primary>a", &edit_action, shell,
             WEBKIT_EDITING_COMMAND_SELECT_ALL);
}

}  // namespace

Result<int> run_application(const ApplicationRecord& record, CommandDispatcher& commands,
                            TaskPool& page_pool) {
  linux_shell::mark_main_thread();
  if (!g_application_id_is_valid(record.identifier.c_str())) {
    return fail("the application identifier " + record.identifier + " is not valid");
  }
  // The single-instance channel is the user's own session bus: a later launch
  // by the same user reaches this process, nobody else's can.
  GObjectPtr<GtkApplication> app(
      gtk_application_new(record.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  // Never deleted: when the window has gone, workers may still hold the
  // page's outboxes and, through them, the web view. The process ends right
  // after the loop, without tearing the web engine down under them.
  Shell& shell = *new Shell(record, commands, page_pool);
  g_signal_connect(app.get(), "startup", G_CALLBACK(+[](GtkApplication* self, gpointer data) {
                     install_default_menu(self, static_cast<Shell*>(data));
                   }),
                   &shell);
  g_signal_connect(app.get(), "activate", G_CALLBACK(+[](GtkApplication* self, gpointer data) {
                     static_cast<Shell*>(data)->activate(self);
                   }),
                   &shell);
  // Registered before running: a failure to reach an instance that is ending
  // is handled here rather than ending this launch without a window.
  if (auto registered = linux_shell::register_single_instance(G_APPLICATION(app.get()));
      !registered) {
    return fail(registered.error());
  }
  // The command line carries nothing for the installer; a second launch's
  // arguments are not passed on.
  char program[] = "brindle-tune-forge-installer";
  char* argv[] = {program, nullptr};
  const int status = g_application_run(G_APPLICATION(app.get()), 1, argv);
  shell.wait_for_reports();
  return shell.exit_status().value_or(status);
}

}  // namespace installer::os_shell
