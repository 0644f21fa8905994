/*
 * Fills the command dispatcher with the named handlers through which the page reaches the window,
 * paths, HTTP, file transfers, dialogs, the clipboard and the browser. register_facilities calls
 * one register function per family, and the handlers read their arguments through an
 * ArgumentReader, call the host or a service and turn the outcome into Json. A malformed argument
 * goes to args.invalid, while an operation that fails comes back as a failed Result. Handlers that
 * need the WindowHost hold a reference to it, so it must outlive them; values from the
 * ApplicationRecord are copied at registration. The fetch and cancel handlers share one table of
 * requests in flight.
 */
#include "shell/facilities.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/ascii.hpp"
#include "services/base64.hpp"
#include "shell/http_client.hpp"
#include "shell/path_operations.hpp"

namespace installer {
namespace {

// The answer of a handler that has nothing to tell: JSON null.
Json done_json() { return nullptr; }

// Reads an array that may hold nothing but strings. An empty array gives an empty list, while null
// or a single string is refused, and one wrong item refuses the whole argument.
std::vector<std::string> string_list(const ArgumentReader& args, const std::string& key) {
  const IncomingJson value = args.value(key);
  if (!value.is_array()) args.invalid(key, "expected an array of strings");
  std::vector<std::string> list;
  for (const auto& item : value) {
    if (!item.is_string()) args.invalid(key, "expected an array of strings");
    list.push_back(item.get<std::string>());
  }
  return list;
}

// Headers come as [[name, value], ...] (order kept) or as {name: value}.
HttpHeaders header_list(const ArgumentReader& args, const std::string& key) {
  const IncomingJson value = args.value(key);
  HttpHeaders headers;
  // No headers is a normal request, so null gives an empty list and not an error.
  if (value.is_null()) return headers;
  if (value.is_object()) {
    for (const auto& [name, entry] : value.items()) {
      if (!entry.is_string()) args.invalid(key, "header values must be strings");
      headers.emplace_back(name, entry.get<std::string>());
    }
    return headers;
  }
  if (!value.is_array()) args.invalid(key, "expected a list of [name, value] pairs");
  for (const auto& pair : value) {
    // The array and size tests come first because the two index reads rely on them: ["Accept",
    // "text/html"] passes, ["Accept"] is refused before pair[1] is touched. Unlike the object
    // form, this one can carry the same name twice.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      args.invalid(key, "expected a list of [name, value] pairs");
    }
    headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return headers;
}

// {all: {url, noProxy}} or nothing.
std::optional<ExplicitProxy> proxy_setting(const ArgumentReader& args) {
  const IncomingJson value = args.value("proxy");
  if (value.is_null()) return std::nullopt;
  // A value that is not an object yields end(), so the next test refuses it together with an
  // object that lacks "all". The code after that test dereferences the iterator and relies on
  // args.invalid not returning.
  const auto all = value.is_object() ? value.find("all") : value.end();
  if (all == value.end() || !all->is_object() || !all->contains("url") ||
      !(*all)["url"].is_string()) {
    args.invalid("proxy", "expected {all: {url, noProxy}}");
  }
  ExplicitProxy proxy{(*all)["url"].get<std::string>(), ""};
  // noProxy may be absent or null, and both leave no_proxy empty; another type is refused instead
  // of being ignored.
  if (all->contains("noProxy") && !(*all)["noProxy"].is_null()) {
    if (!(*all)["noProxy"].is_string()) args.invalid("proxy", "noProxy must be a string");
    proxy.no_proxy = (*all)["noProxy"].get<std::string>();
  }
  return proxy;
}

// The page's time limit for the whole request, in milliseconds; none when absent.
long time_limit(const ArgumentReader& args) {
  const Json value = args.value("timeout");
  if (value.is_null()) return 0;
  // Zero is refused because 0 is this function's own result for no limit, so a page asking for 0
  // would otherwise get an unlimited request. The upper bound, 24 * 3600 * 1000 = 86400000, also
  // fits a 32-bit long, which makes the cast below lossless.
  if (!is_whole_number(value) || value.get<std::uint64_t>() == 0 ||
      value.get<std::uint64_t>() > std::uint64_t{24} * 3600 * 1000) {
    args.invalid("timeout", "expected a number of milliseconds, at least 1 and at most a day");
  }
  return static_cast<long>(value.get<std::uint64_t>());
}

// An absent id is allowed here and means the request cannot be cancelled; http.fetch_cancel, which
// cannot work without one, makes its own check for it.
std::optional<std::uint64_t> request_id(const ArgumentReader& args) {
  const IncomingJson value = args.value("requestId");
  if (value.is_null()) return std::nullopt;
  if (!is_whole_number(value)) args.invalid("requestId", "expected a whole number");
  return value.get<std::uint64_t>();
}

// Cancellation flags of the page's requests in flight, by the page's request id.
class InFlightRequests {
 public:
  // Makes a fresh flag for each request and enters it in the table only when there is an id, so
  // the caller has a valid flag in either case. An id must be unique among the requests in flight:
  // starting a second one under the same id replaces the first one's entry.
  std::shared_ptr<std::atomic<bool>> start(std::optional<std::uint64_t> id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    if (id) {
      std::lock_guard lock(mutex_);
      flags_[*id] = flag;
    }
    return flag;
  }
  // Drops only the table's share of the flag; the request's own shared pointer keeps it alive for
  // as long as the request holds it. Without this call the entry would stay in the table.
  void finish(std::optional<std::uint64_t> id) {
    if (!id) return;
    std::lock_guard lock(mutex_);
    flags_.erase(*id);
  }
  // Sets the flag and returns without waiting for the request to stop. An id that is unknown or
  // already finished is ignored, since a cancel can arrive just after its request has ended.
  void cancel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (auto found = flags_.find(id); found != flags_.end()) found->second->store(true);
  }

 private:
  // Guards the map alone. The flags are atomic, so a request can read its own without taking the
  // lock.
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> flags_;
};

// The body goes out as base64 because a JSON string cannot carry arbitrary bytes.
Json response_json(const HttpResponse& response) {
  // Starts as an array so that a response without headers gives [] and not null. Each header
  // becomes a two-element array, which keeps the order and any repeated names.
  Json headers = Json::array();
  for (const auto& [name, value] : response.headers) headers.push_back({name, value});
  return Json{{"status", response.status},
              {"statusText", response.status_text},
              {"url", response.url},
              {"headers", std::move(headers)},
              {"bodyBase64", base64_encode(response.body)}};
}

// Registers two kinds of handlers: actions, which call one member function of the host and answer
// null, and queries, which answer with a value taken from the host's state.
void register_window(CommandDispatcher& facilities, WindowHost& host) {
  // The helper captures by reference because it is used only during this call. The handler it
  // creates outlives the call, so it copies the member pointer and refers only to the host.
  auto action = [&](std::string name, void (WindowHost::*act)()) {
    facilities.add(std::move(name), Runs::immediately,
                   [&host, act](const ArgumentReader&, const AppHandle&) -> Result<Json> {
                     (host.*act)();
                     return done_json();
                   });
  };
  action("window.close", &WindowHost::request_close);
  action("window.destroy", &WindowHost::destroy);
  action("window.hide", &WindowHost::hide);
  action("window.start_dragging", &WindowHost::start_dragging);
  action("window.toggle_maximize", &WindowHost::toggle_maximize);

  // host.state() is called anew for each query, so the answer describes the window at that moment
  // and not at registration.
  auto query = [&](std::string name, std::function<Json(const WindowState&)> read) {
    facilities.add(std::move(name), Runs::immediately,
                   [&host, read](const ArgumentReader&, const AppHandle&) -> Result<Json> {
                     return read(host.state());
                   });
  };
  // Shared by the queries below, which capture these two helpers by copy because the locals are
  // gone when a query runs.
  auto size = [](int width, int height) { return Json{{"width", width}, {"height", height}}; };
  auto position = [](int x, int y) { return Json{{"x", x}, {"y", y}}; };
  query("window.title", [](const WindowState& s) { return Json(s.title); });
  query("window.theme", [](const WindowState& s) { return Json(s.theme); });
  query("window.inner_size", [=](const WindowState& s) { return size(s.inner_width, s.inner_height); });
  query("window.outer_size", [=](const WindowState& s) { return size(s.outer_width, s.outer_height); });
  query("window.inner_position", [=](const WindowState& s) { return position(s.inner_x, s.inner_y); });
  query("window.outer_position", [=](const WindowState& s) { return position(s.outer_x, s.outer_y); });
  query("window.cursor_position", [=](const WindowState& s) { return position(s.cursor_x, s.cursor_y); });
  query("window.scale_factor", [](const WindowState& s) { return Json(s.scale_factor); });
  query("window.is_focused", [](const WindowState& s) { return Json(s.focused); });
  query("window.is_visible", [](const WindowState& s) { return Json(s.visible); });
  query("window.is_maximized", [](const WindowState& s) { return Json(s.maximized); });
  query("window.is_minimized", [](const WindowState& s) { return Json(s.minimized); });
  query("window.is_fullscreen", [](const WindowState& s) { return Json(s.fullscreen); });
  query("window.is_decorated", [](const WindowState& s) { return Json(s.decorated); });
  query("window.is_resizable", [](const WindowState& s) { return Json(s.resizable); });
  query("window.is_maximizable", [](const WindowState& s) { return Json(s.maximizable); });
  query("window.is_minimizable", [](const WindowState& s) { return Json(s.minimizable); });
  query("window.is_closable", [](const WindowState& s) { return Json(s.closable); });
  // A fixed list with the single label "main"; the window state is not looked at.
  query("window.get_all_windows", [](const WindowState&) { return Json::array({"main"}); });
}

// These answers are fixed at registration: each handler owns a copy of its string, so a later
// change to the record does not show, and host.shell_version() is asked only once.
void register_app(CommandDispatcher& facilities, WindowHost& host, const ApplicationRecord& record) {
  auto constant = [&](std::string name, std::string value) {
    facilities.add(std::move(name), Runs::immediately,
                   [value](const ArgumentReader&, const AppHandle&) -> Result<Json> {
                     return Json(value);
                   });
  };
  constant("app.name", record.product_name);
  constant("app.version", record.version);
  constant("app.identifier", record.identifier);
  constant("app.shell_version", host.shell_version());
}

// The identifier is copied into the directory handler, so the record need not outlive
// registration. The other path handlers capture nothing and work on their arguments alone.
void register_paths(CommandDispatcher& facilities, WindowHost& host, const ApplicationRecord& record) {
  facilities.add(
      "path.resolve_directory", Runs::immediately,
      [&host, identifier = record.identifier](const ArgumentReader& args,
                                              const AppHandle&) -> Result<Json> {
        const std::string directory = args.string("directory");
        // Maps the page's directory name to the host's directory and to whether the application's
        // identifier is appended. AppData and AppLocalData give the same place, as do Data and
        // LocalData. The names are matched exactly, case included.
        static const std::map<std::string, std::pair<UserDirectory, bool>> kDirectories = {
            {"AppCache", {UserDirectory::cache, true}},   {"AppData", {UserDirectory::data, true}},
            {"AppLocalData", {UserDirectory::data, true}}, {"AppConfig", {UserDirectory::config, true}},
            {"Cache", {UserDirectory::cache, false}},      {"Data", {UserDirectory::data, false}},
            {"LocalData", {UserDirectory::data, false}},   {"Config", {UserDirectory::config, false}},
            {"Home", {UserDirectory::home, false}},        {"Temp", {UserDirectory::temp, false}},
        };
        const auto found = kDirectories.find(directory);
        if (found == kDirectories.end()) args.invalid("directory", "unknown directory " + directory);
        const auto [which, per_application] = found->second;
        const std::string base = host.user_directory(which);
        // For example, if the host's cache directory is /u/cache and the identifier is app.id,
        // "Cache" answers /u/cache, while "AppCache" joins the two into a path below it.
        return Json(per_application ? path_join({base, identifier}) : base);
      });
  // An empty "paths" array gets through string_list, so path_join and path_resolve can be called
  // with an empty list.
  facilities.add("path.join", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   return Json(path_join(string_list(args, "paths")));
                 });
  facilities.add("path.resolve", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   return Json(path_resolve(string_list(args, "paths")));
                 });
  facilities.add("path.normalize", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   return Json(path_normalize(args.string("path")));
                 });
  facilities.add("path.dirname", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   return to_answer(path_dirname(args.string("path")));
                 });
  facilities.add("path.extname", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   return to_answer(path_extname(args.string("path")));
                 });
  facilities.add("path.basename", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   const std::string path = args.string("path");
                   // A missing ext is passed on as an empty optional, so it stays distinct from an
                   // ext given as an empty string.
                   return to_answer(path_basename(path, args.optional_string("ext")));
                 });
  facilities.add("path.is_absolute", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   return Json(path_is_absolute(args.string("path")));
                 });
}

void register_http(CommandDispatcher& facilities) {
  // Owned jointly by the two handlers below, so the table lives as long as either of them and a
  // cancel finds the flags that fetch has entered.
  auto in_flight = std::make_shared<InFlightRequests>();
  facilities.add("http.fetch", Runs::asynchronous_task,
                 [in_flight](const ArgumentReader& args, const AppHandle& app) -> Result<Json> {
                   HttpRequest request;
                   // Only the address is required: the method falls back to GET, and headers,
                   // body, proxy, time limit and id may be left out.
                   request.method = args.optional_string("method").value_or("GET");
                   request.url = args.string("url");
                   request.headers = header_list(args, "headers");
                   request.body = args.optional_string("body");
                   request.proxy = proxy_setting(args);
                   request.os_proxy_settings = app.os_proxy_settings;
                   request.time_limit_ms = time_limit(args);
                   const auto id = request_id(args);
                   // Comes after all the argument reading, so a refused argument leaves no entry
                   // behind in the table.
                   request.cancelled = in_flight->start(id);
                   auto response = http_fetch(request);
                   // Done before the result is looked at, so a failed request leaves the table
                   // just as a successful one does.
                   in_flight->finish(id);
                   if (!response) return fail(response.error());
                   return response_json(response.value());
                 });
  facilities.add("http.fetch_cancel", Runs::immediately,
                 [in_flight](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   const auto id = request_id(args);
                   if (!id) args.invalid("requestId", "missing required key requestId");
                   in_flight->cancel(*id);
                   return done_json();
                 });
}

// Download and upload read the same four arguments and differ only in the transfer they start.
// Both run as asynchronous tasks and report progress over the page's channel while the final
// answer is still pending.
void register_transfer(CommandDispatcher& facilities) {
  // Turns a channel into a progress callback. The callback holds its own copy of the channel and
  // so does not depend on the handler's local one.
  auto progress_to = [](const Channel& channel) {
    return [channel](TransferProgress progress) {
      channel.send(Json{{"progress", progress.progress}, {"total", progress.total}});
    };
  };
  facilities.add("transfer.download", Runs::asynchronous_task,
                 [progress_to](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   const std::string url = args.string("url");
                   const std::string file_path = args.string("filePath");
                   const HttpHeaders headers = header_list(args, "headers");
                   const Channel channel = args.channel("onProgress");
                   return to_answer(transfer_download(url, file_path, headers, progress_to(channel)));
                 });
  facilities.add("transfer.upload", Runs::asynchronous_task,
                 [progress_to](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   const std::string url = args.string("url");
                   const std::string file_path = args.string("filePath");
                   const HttpHeaders headers = header_list(args, "headers");
                   const Channel channel = args.channel("onProgress");
                   return to_answer(transfer_upload(url, file_path, headers, progress_to(channel)));
                 });
}

// Registers one handler per dialog kind. The command's name fixes the kind; the page's arguments
// only fill in the request.
void register_dialogs(CommandDispatcher& facilities, WindowHost& host) {
  auto dialog = [&](std::string name, DialogKind kind) {
    // A dialog's answer depends on the user, so these handlers return no result and answer through
    // the responder instead.
    facilities.add_answered_later(
        std::move(name), [&host, kind](const ArgumentReader& args, const AppHandle&,
                                       std::shared_ptr<Responder> responder) {
          DialogRequest request;
          request.kind = kind;
          request.title = args.optional_string("title").value_or("");
          request.message = args.optional_string("message").value_or("");
          // The page's "kind" argument is the message's level, with "info" as the default; it has
          // no bearing on request.kind.
          request.level = args.optional_string("kind").value_or("info");
          request.ok_label = args.optional_string("okLabel").value_or("");
          request.cancel_label = args.optional_string("cancelLabel").value_or("");
          request.directory = args.optional_bool("directory").value_or(false);
          request.multiple = args.optional_bool("multiple").value_or(false);
          request.default_path = args.optional_string("defaultPath").value_or("");
          // The callback shares ownership of the responder, which keeps it alive after this
          // handler has returned, until the host delivers the answer.
          host.show_dialog(request, [responder](Json answer) { responder->resolve(answer); });
        });
  };
  dialog("dialog.message", DialogKind::message);
  dialog("dialog.ask", DialogKind::ask);
  dialog("dialog.confirm", DialogKind::confirm);
  dialog("dialog.open", DialogKind::open);
  dialog("dialog.save", DialogKind::save);
}

void register_desktop(CommandDispatcher& facilities, WindowHost& host) {
  facilities.add("clipboard.write_text", Runs::immediately,
                 [&host](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   host.write_clipboard_text(args.string("text"));
                   return done_json();
                 });
  facilities.add("opener.open_url", Runs::immediately,
                 [&host](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   const std::string url = args.string("url");
                   // Checked before the host sees the address, so file paths and other schemes are
                   // not handed on to be opened. The page gets a failed result that names the
                   // address.
                   if (!is_browser_address(url)) {
                     return fail("not allowed to open " + url + ": only http and https addresses");
                   }
                   return to_answer(host.open_in_browser(url));
                 });
}

}  // namespace

bool is_browser_address(const std::string& url) {
  const std::string lower = ascii_lower(url.substr(0, 8));
  const bool web = lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
  // The parameter is unsigned so that bytes from 0x80 up, as in UTF-8 text, are not taken as
  // negative and refused by the first comparison.
  const bool printable = std::none_of(url.begin(), url.end(), [](unsigned char c) {
    return c < 0x20 || c == 0x7f || c == ' ';
  });
  return web && printable && url.size() > lower.find("//") + 2;
}

// The one entry point for all families. The host must stay alive for as long as the dispatcher can
// run these handlers.
void register_facilities(CommandDispatcher& facilities, WindowHost& host,
                         const ApplicationRecord& record) {
  register_window(facilities, host);
  register_app(facilities, host, record);
  register_paths(facilities, host, record);
  register_http(facilities);
  register_transfer(facilities);
  register_dialogs(facilities, host);
  register_desktop(facilities, host);
}

}  // namespace installer
