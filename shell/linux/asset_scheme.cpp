/*
 * Answers the web view's requests for the page's own addresses out of the embedded asset table. A
 * request is looked up by its path, and its bytes go back as a stream with status 200 and headers;
 * a failed lookup or unpacking finishes it with an error instead. The table is shared by pointer
 * from registration on.
 */
#include "shell/linux/asset_scheme.hpp"

#include <cstring>

#include "shell/linux/glib_handle.hpp"

namespace installer::linux_shell {
namespace {

void fail_request(WebKitURISchemeRequest* request, const char* message) {
  GErrorPtr error(g_error_new_literal(g_quark_from_static_string("installer-assets"), 1, message));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve(WebKitURISchemeRequest* request, gpointer table) {
  const auto& assets = *static_cast<const AssetTable*>(table);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedAsset* asset = assets.lookup(path != nullptr ? path : "/");
  if (asset == nullptr) return fail_request(request, "the page has no document");
  auto contents = AssetTable::contents(*asset);
  if (!contents) return fail_request(request, "an embedded asset is damaged");

  const gsize size = contents->size();
  // g_malloc(0) returns null, so an empty asset still gets one byte to point at; the stream and
  // response lengths stay 0.
  gpointer copy = g_malloc(size == 0 ? 1 : size);
  std::memcpy(copy, contents->data(), size);
  // The stream owns the copy and frees it with g_free: WebKit may read after this function
  // returns, when contents is gone.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(copy, size, g_free));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), asset->mime_type);
  // fetch() sees only the header, not the content type set above.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime_type);
  // Every answer, not only the document's: any of the page's addresses may be
  // opened as a document of its own (a picture, a script).
  soup_message_headers_append(headers, "Content-Security-Policy", page_content_policy());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const AssetTable& assets) {
  // Only the address is kept, with no destroy callback, so the table must outlive the context's
  // requests.
  webkit_web_context_register_uri_scheme(context, kAssetScheme, &serve,
                                         const_cast<AssetTable*>(&assets), nullptr);
}

}  // namespace installer::linux_shell
