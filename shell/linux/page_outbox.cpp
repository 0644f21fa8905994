#include "shell/linux/page_outbox.hpp"

#include <nlohmann/json.hpp>

namespace installer::linux_shell {
namespace {

// One display frame at 60 Hz: the page cannot show progress any faster.
constexpr std::chrono::milliseconds kFlushInterval{16};

}  // namespace

void PageOutbox::post_channel_message(std::uint32_t channel, std::string message_json) {
  push(ChannelMessage{channel, std::move(message_json)});
}

void PageOutbox::post(std::function<void()> task) { push(std::move(task)); }

void PageOutbox::push(Item item) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    if (flush_scheduled_) return;
    flush_scheduled_ = true;
  }
  // Always a later turn of the main loop, even from the main thread: a call
  // is never answered from inside the handler that received it. A quiet
  // outbox flushes at once; right after a flush, what follows waits for the
  // rest of the frame and joins the same batch.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &PageOutbox::schedule_callback, this,
                             nullptr);
}

gboolean PageOutbox::schedule_callback(gpointer self) {
  auto& outbox = *static_cast<PageOutbox*>(self);
  const auto since = std::chrono::steady_clock::now() - outbox.last_flush_;
  if (since >= kFlushInterval) {
    g_idle_add_full(G_PRIORITY_DEFAULT, &PageOutbox::flush_callback, self, nullptr);
  } else {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(kFlushInterval - since);
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()),
                       &PageOutbox::flush_callback, self, nullptr);
  }
  return G_SOURCE_REMOVE;
}

gboolean PageOutbox::flush_callback(gpointer self) {
  static_cast<PageOutbox*>(self)->flush();
  return G_SOURCE_REMOVE;
}

void PageOutbox::flush() {
  last_flush_ = std::chrono::steady_clock::now();
  std::deque<Item> items;
  {
    std::lock_guard lock(mutex_);
    items.swap(items_);
    flush_scheduled_ = false;
  }
  auto batch = nlohmann::json::array();
  for (auto& item : items) {
    if (auto* message = std::get_if<ChannelMessage>(&item)) {
      batch.push_back({message->channel, std::move(message->json)});
      continue;
    }
    // A task may settle a call whose messages were queued before it: those go first.
    if (!batch.empty()) deliver(batch.dump());
    batch = nlohmann::json::array();
    std::get<std::function<void()>>(item)();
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
