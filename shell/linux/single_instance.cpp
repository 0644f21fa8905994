#include "shell/linux/single_instance.hpp"

#include <cstdio>
#include <string>

#include "shell/linux/glib_handle.hpp"

namespace installer::linux_shell {
namespace {

// An ending instance releases its name as soon as the bus notices; these
// bound how long a launch waits for that and how often it tries again.
constexpr guint kReleaseWaitMs = 5000;
constexpr int kAttempts = 3;

struct ReleaseWait {
  GMainLoop* loop;
  bool released = false;
};

// Waits until nobody owns name on the session bus, or the bound has passed.
void wait_until_released(const char* name) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  ReleaseWait wait{g_main_loop_new(context, FALSE)};
  const guint watch = g_bus_watch_name(
      G_BUS_TYPE_SESSION, name, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* wait = static_cast<ReleaseWait*>(data);
        wait->released = true;
        g_main_loop_quit(wait->loop);
      },
      &wait, nullptr);
  GSource* bound = g_timeout_source_new(kReleaseWaitMs);
  g_source_set_callback(
      bound,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      wait.loop, nullptr);
  g_source_attach(bound, context);
  g_main_loop_run(wait.loop);
  g_source_destroy(bound);
  g_source_unref(bound);
  g_bus_unwatch_name(watch);
  g_main_loop_unref(wait.loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace

Status register_single_instance(GApplication* app) {
  const char* id = g_application_get_application_id(app);
  for (int attempt = 1;; ++attempt) {
    GError* raw_error = nullptr;
    if (g_application_register(app, nullptr, &raw_error)) return done();
    GErrorPtr error(raw_error);
    const std::string reason = error ? error->message : "unknown reason";
    if (attempt == kAttempts) return fail("failed to register the application: " + reason);
    std::fprintf(stderr, "the running instance could not be reached (%s); waiting for it to end\n",
                 reason.c_str());
    wait_until_released(id);
  }
}

}  // namespace installer::linux_shell
