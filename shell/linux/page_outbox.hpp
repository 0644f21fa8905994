#pragma once
// Everything native code sends to the page passes through here, from any
// thread: channel messages and work that must run on the main thread (such as
// settling a page call), handed over on the main loop as the queue schedules.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <string>

#include "shell/bridge/outbox_queue.hpp"
#include "shell/linux/main_thread.hpp"

namespace installer::linux_shell {

class PageOutbox {
 public:
  explicit PageOutbox(WebKitWebView* view) : view_(retain_engine_object(view)) {}

  void post_channel_message(std::uint32_t channel, std::string message_json);
  void post(std::function<void()> task);
  // For a page that has gone (its web process ended): what is posted from
  // now on, and whatever still waits, is dropped. Main thread only.
  void retire() { retired_ = true; }

 private:
  void push(OutboxQueue::Item item);
  static gboolean flush_callback(gpointer self);
  void flush();
  // The next hand-over of what a full one left, on a later turn.
  static void schedule_rest(gpointer self);
  static void on_delivered(GObject* view, GAsyncResult* result, gpointer self);
  // `rest_follows`: the next hand-over is scheduled once the page has run this one.
  void deliver(const std::string& batch_json, bool rest_follows);

  EngineObject<WebKitWebView> view_;
  OutboxQueue queue_;
  bool retired_ = false;
};

}  // namespace installer::linux_shell
