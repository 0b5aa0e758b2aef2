/*
 * Connects the UI origin's scheme to WebKit. Once register_ui_origin has run on a context, WebKit
 * calls serve for each request of the scheme; serve resolves the URI against the built-in store
 * and hands the result back as a stream with status, type and headers. Another host, or a URI that
 * cannot be split, gets a 404.
 */
#include "ui_origin_scheme.hpp"

#include "gobject_ptr.hpp"
#include "ui_origin.hpp"

#include <libsoup/soup.h>

#include <string>

namespace host {

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto target = split_origin_uri(uri ? uri : "");
    OriginResponse answer = target && target->host == ui_host ? resolve_ui_request(target->path, ui_store())
                                                              : OriginResponse{404, "text/plain", "Not found"};

    // g_bytes_new copies the body, so the stream stays readable after answer is gone, when serve
    // has returned and WebKit may still be reading.
    GBytesPtr bytes(g_bytes_new(answer.body.data(), answer.body.size()));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
    webkit_uri_scheme_response_set_status(response.get(), answer.status, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
    // Also as a header, so fetch() in the page sees the type. The response
    // takes over the header map.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_ui_origin(WebKitWebContext* context) {
    // ui_scheme is a string_view, which promises no terminating NUL; the copy supplies one for the
    // C calls below.
    const std::string scheme(ui_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace host
