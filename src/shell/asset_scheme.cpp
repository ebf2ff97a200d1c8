// Serves the embedded front end through the program's own URI scheme.
#include <string>

#include "assets/embedded_assets.hpp"
#include "shell/shell_state.hpp"

namespace zarnowel::shell {
namespace {

// Turns the request path into the lookup key: escapes are decoded, so "/a%20b.js" becomes "/a
// b.js", and a missing path or one that fails to decode falls back to "/".
void on_request(WebKitURISchemeRequest* request, gpointer) {
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    char* decoded = g_uri_unescape_string(raw_path != nullptr ? raw_path : "/", nullptr);
    std::string path = decoded != nullptr ? decoded : "/";
    g_free(decoded);

    auto asset = assets::serve_asset(path);
    // An unknown path ends the request with a not-found GIO error instead of an empty response.
    if (!asset) {
        GError* error =
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded page for %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The asset bytes move into a heap string that GBytes owns. The free function deletes that
    // string when the last reference is dropped, so the body stays valid as long as the stream
    // still needs it.
    auto* body = new std::string(std::move(asset->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        body);
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference to the bytes, so this one can be released, and the
    // response likewise holds the stream.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    const std::string content_type(asset->content_type);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace

// Registers the handler, then marks the scheme as secure and CORS-enabled for every page of this
// context.
void install_asset_scheme(WebKitWebContext* context) {
    const std::string scheme(APP_SCHEME);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace zarnowel::shell
