#include "shell/linux/desktop_proxy.hpp"

#include <gio/gio.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "shell/linux/glib_handle.hpp"

namespace installer::linux_shell {
namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";
constexpr const char* kHttpSchema = "org.gnome.system.proxy.http";
constexpr const char* kHttpsSchema = "org.gnome.system.proxy.https";

struct SchemaUnref {
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;

struct ContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};

// GSettings aborts on a schema or key that is not installed, so each one is
// looked up first; a desktop without them simply has no proxy settings.
SchemaPtr installed_schema(const char* id, std::initializer_list<const char*> keys) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  SchemaPtr schema(g_settings_schema_source_lookup(source, id, TRUE));
  for (const char* key : keys) {
    if (schema && !g_settings_schema_has_key(schema.get(), key)) schema.reset();
  }
  return schema;
}

std::string string_setting(GSettings* settings, const char* key) {
  GCharPtr value(g_settings_get_string(settings, key));
  return value ? value.get() : "";
}

OsProxyServer server(GSettings* settings, bool enabled) {
  OsProxyServer server{enabled, string_setting(settings, "host"), std::nullopt};
  // The desktop stores "no port" as 0.
  const int port = g_settings_get_int(settings, "port");
  if (port > 0 && port <= 65535) server.port = static_cast<std::uint16_t>(port);
  return server;
}

}  // namespace

OsProxySettings read_desktop_proxy_settings() {
  const SchemaPtr proxy_schema = installed_schema(kProxySchema, {"mode"});
  const SchemaPtr http_schema = installed_schema(kHttpSchema, {"host", "port"});
  const SchemaPtr https_schema = installed_schema(kHttpsSchema, {"host", "port"});
  if (!proxy_schema || !http_schema || !https_schema) return {};

  // A settings object delivers change signals to the context that is the
  // thread's default when it is made; a context of its own keeps a worker
  // thread's short-lived objects away from the main loop.
  std::unique_ptr<GMainContext, ContextUnref> context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  GObjectPtr<GSettings> proxy(g_settings_new_full(proxy_schema.get(), nullptr, nullptr));
  GObjectPtr<GSettings> http(g_settings_new_full(http_schema.get(), nullptr, nullptr));
  GObjectPtr<GSettings> https(g_settings_new_full(https_schema.get(), nullptr, nullptr));
  const bool manual = string_setting(proxy.get(), "mode") == "manual";
  OsProxySettings settings{server(http.get(), manual), server(https.get(), manual)};
  proxy.reset();
  http.reset();
  https.reset();
  g_main_context_pop_thread_default(context.get());
  return settings;
}

}  // namespace installer::linux_shell
