#pragma once
// WebKit's and JavaScriptCore's objects belong to the main thread: the last
// reference to one must go there, or its finalizer may run after the engine
// state it reads has gone. Owners of such objects that a worker may end up
// holding release them through here.

#include <glib-object.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace installer::linux_shell {

// Marks the calling thread as the one that runs the main loop; once, before
// anything is released through release_on_main_thread.
void mark_main_thread();

// Runs `release(object)` at once on the main thread. Elsewhere it is a fault
// of the caller: it is logged ("released a WebKit object off the main
// thread"), and the release is handed to the main loop instead.
void release_on_main_thread(gpointer object, GDestroyNotify release);

struct MainThreadUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) release_on_main_thread(object, g_object_unref);
  }
};

// A reference to a GObject of the web engine, released on the main thread.
template <class T>
using EngineObject = std::unique_ptr<T, MainThreadUnref>;

// Takes a new reference; the caller keeps its own.
template <class T>
EngineObject<T> retain_engine_object(T* object) {
  return EngineObject<T>(static_cast<T*>(g_object_ref(object)));
}

struct ScriptReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const;
};

using ScriptReply = std::unique_ptr<WebKitScriptMessageReply, ScriptReplyUnref>;

}  // namespace installer::linux_shell
