#pragma once
// Everything native code sends to the page passes through here, in the order
// it was posted, from any thread: channel messages and work that must run on
// the main thread (such as settling a page call). Channel messages queued
// together reach the page as one batch, and a stream of them is flushed at
// most once per frame: every script evaluation costs the web process a turn
// of its script engine, so a long download costs as many evaluations as it
// lasts frames, not as many as it has pieces. Nothing is dropped or reordered.

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <variant>

#include "shell/linux/glib_handle.hpp"

namespace installer::linux_shell {

class PageOutbox {
 public:
  explicit PageOutbox(WebKitWebView* view) : view_(retain(view)) {}

  void post_channel_message(std::uint32_t channel, std::string message_json);
  void post(std::function<void()> task);

 private:
  struct ChannelMessage {
    std::uint32_t channel;
    std::string json;
  };
  using Item = std::variant<ChannelMessage, std::function<void()>>;

  void push(Item item);
  static gboolean schedule_callback(gpointer self);
  static gboolean flush_callback(gpointer self);
  void flush();
  void deliver(const std::string& batch_json);

  GObjectPtr<WebKitWebView> view_;
  std::mutex mutex_;
  std::deque<Item> items_;
  bool flush_scheduled_ = false;
  // Main thread only: when the last flush began.
  std::chrono::steady_clock::time_point last_flush_{};
};

}  // namespace installer::linux_shell
