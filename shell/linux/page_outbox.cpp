#include "shell/linux/page_outbox.hpp"

#include <nlohmann/json.hpp>

namespace installer::linux_shell {

void PageOutbox::post_channel_message(std::uint32_t channel, std::string message_json) {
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
  auto items = queue_.take(std::chrono::steady_clock::now());
  // A call of a page that has gone goes unanswered: the page that replaced
  // it never made it, and a channel message could reach one of its own.
  if (retired_) return;
  auto batch = nlohmann::json::array();
  for (auto& item : items) {
    if (auto* message = std::get_if<OutboxQueue::ChannelMessage>(&item)) {
      batch.push_back({message->channel, std::move(message->json)});
      continue;
    }
    // A task may settle a call whose messages were queued before it: those go first.
    if (!batch.empty()) deliver(batch.dump());
    batch = nlohmann::json::array();
    std::get<OutboxQueue::Task>(item)();
  }
  if (!batch.empty()) deliver(batch.dump());
}

void PageOutbox::deliver(const std::string& batch_json) {
  // The script's text is always the same and the batch comes as its argument:
  // a text of its own per batch would be compiled anew each time, and the
  // engine's code cache would keep each one, growing with the download.
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "batch", g_variant_new_string(batch_json.c_str()));
  static constexpr char kDeliver[] = "window.__shellBridge && window.__shellBridge.deliver(batch)";
  webkit_web_view_call_async_javascript_function(view_.get(), kDeliver, -1,
                                                 g_variant_dict_end(&arguments), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

}  // namespace installer::linux_shell
