/*
 * Compares the calling thread with the one recorded by mark_main_thread, then either releases an
 * engine object at once or queues its release on the default main loop.
 */
#include "shell/linux/main_thread.hpp"

#include <atomic>
#include <thread>

#include "services/diagnostics.hpp"

namespace installer::linux_shell {
namespace {

// Until it is set it equals no running thread's id, so releases would be queued instead of run.
std::atomic<std::thread::id> main_thread;

struct DeferredRelease {
  gpointer object;
  GDestroyNotify release;
};

gboolean run_deferred_release(gpointer data) {
  auto* deferred = static_cast<DeferredRelease*>(data);
  deferred->release(deferred->object);
  delete deferred;
  return G_SOURCE_REMOVE;
}

}  // namespace

void mark_main_thread() { main_thread = std::this_thread::get_id(); }

void release_on_main_thread(gpointer object, GDestroyNotify release) {
  if (std::this_thread::get_id() == main_thread.load()) return release(object);
  print_line("released a WebKit object off the main thread");
  // Adding an idle source is allowed from any thread; the callback deletes the heap-held pair
  // after its one run.
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_deferred_release, new DeferredRelease{object, release},
                  nullptr);
}

void ScriptReplyUnref::operator()(WebKitScriptMessageReply* reply) const {
  if (reply == nullptr) return;
  release_on_main_thread(reply, [](gpointer held) {
    webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(held));
  });
}

}  // namespace installer::linux_shell
