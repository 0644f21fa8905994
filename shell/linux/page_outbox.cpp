#include "shell/linux/page_outbox.hpp"

#include <nlohmann/json.hpp>

namespace installer::linux_shell {

void PageOutbox::post_channel_message(std::uint32_t channel, std::string message_json) {
  // A worker's stream waits for the page to take what it sent; the main
  // thread never waits, as it is the one that hands over.
  if (!g_main_context_is_owner(g_main_context_default())) queue_.wait_for_room();
  push(OutboxQueue::ChannelMessage{channel, std::move(message_json)});
}

void PageOutbox::post(std::function<void()> task) { push(std::move(task)); }

void PageOutbox::push(OutboxQueue::Item item) {
  const auto delay = queue_.push(std::move(item), std::chrono::steady_clock::now());
  if (!delay) return;
  // Always a later turn of the main loop, even from the main thread: a call
  // is never answered from inside the handler that received it. Both calls
  // are safe from any thread.
  if (delay->count() == 0) {
    g_idle_add_full(G_PRIORITY_DEFAULT, &PageOutbox::flush_callback, this, nullptr);
  } else {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay->count()),
                       &PageOutbox::flush_callback, this, nullptr);
  }
}

gboolean PageOutbox::flush_callback(gpointer self) {
  static_cast<PageOutbox*>(self)->flush();
  return G_SOURCE_REMOVE;
}

void PageOutbox::flush() {
  auto hand_over = queue_.take(std::chrono::steady_clock::now());
  // A call of a page that has gone goes unanswered: the page that replaced
  // it never made it, and a channel message could reach one of its own.
  if (retired_) {
    if (hand_over.more) schedule_rest(this);
    return;
  }
  auto batch = nlohmann::json::array();
  for (auto& item : hand_over.items) {
    if (auto* message = std::get_if<OutboxQueue::ChannelMessage>(&item)) {
      batch.push_back({message->channel, std::move(message->json)});
      continue;
    }
    // A task may settle a call whose messages were queued before it: those go first.
    if (!batch.empty()) deliver(batch.dump(), false);
    batch = nlohmann::json::array();
    std::get<OutboxQueue::Task>(item)();
  }
  if (!batch.empty()) {
    deliver(batch.dump(), hand_over.more);
  } else if (hand_over.more) {
    schedule_rest(this);
  }
}

void PageOutbox::schedule_rest(gpointer self) {
  // Below the priority of the web engine's own dispatch of the page's
  // messages: whatever else the main loop has to do (the page's next call,
  // another answer) comes first.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &PageOutbox::flush_callback, self, nullptr);
}

void PageOutbox::on_delivered(GObject* view, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                              result, &error)) {
    g_object_unref(value);
  }
  if (error != nullptr) g_error_free(error);
  schedule_rest(self);
}

void PageOutbox::deliver(const std::string& batch_json, bool rest_follows) {
  // The script's text is always the same and the batch comes as its argument:
  // a text of its own per batch would be compiled anew each time, and the
  // engine's code cache would keep each one, growing with the download.
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "batch", g_variant_new_string(batch_json.c_str()));
  static constexpr char kDeliver[] = "window.__shellBridge && window.__shellBridge.deliver(batch)";
  // What follows a full hand-over waits until the page has run this one:
  // handed over as fast as the host can, a stream reaches the web process
  // faster than it runs it, and the answers of other calls wait behind it
  // there (light calls beside a 32 MiB response waited up to 0.4 s, against
  // under 0.2 s with the wait).
  // The engine takes a reference of its own and never sinks a floating one:
  // given the floating dictionary, it would keep every batch until exit.
  GVariant* batch = g_variant_ref_sink(g_variant_dict_end(&arguments));
  webkit_web_view_call_async_javascript_function(
      view_.get(), kDeliver, -1, batch, nullptr, nullptr, nullptr,
      rest_follows ? &PageOutbox::on_delivered : nullptr, rest_follows ? this : nullptr);
  g_variant_unref(batch);
}

}  // namespace installer::linux_shell
