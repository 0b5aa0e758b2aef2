#include "web_settings.hpp"

#include "gobject_ptr.hpp"

namespace host {

WebKitWebContext* create_web_context() {
    // Ephemeral website data: the UI keeps nothing on disk (only one flag in
    // the window's session storage, held in memory), so the network process
    // opens no disk cache or databases and nothing is written.
    GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
    auto* context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(), nullptr));
    // One local document: no memory or page cache for other documents.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The UI is German: its pages' language (navigator.language, Intl's
    // formats) is German whatever the desktop's. WebKit's own texts follow
    // the message languages the host sets in main().
    const char* const languages[] = {"de-DE", "de", nullptr};
    webkit_web_context_set_preferred_languages(context, languages);
    return context;
}

void configure_web_view(WebKitWebView* view) {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_media_capabilities(settings, FALSE);
#ifdef QUILLARO_DEVELOPER_TOOLS
    // Development builds only (-DQUILLARO_DEVELOPER_TOOLS=ON): QUILLARO_INSPECTOR=1
    // turns on the web inspector ("Inspect Element" in the page's context
    // menu). Release builds read no variable of their own.
    if (g_strcmp0(g_getenv("QUILLARO_INSPECTOR"), "1") == 0)
        webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
}

}  // namespace host
