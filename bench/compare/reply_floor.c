/* The floor of a page → UI process → page round trip in WebKitGTK 4.1: a
 * minimal program whose page posts a message with the script-message reply
 * API and awaits the answer, which the UI process returns at once through the
 * message's own reply. The page times the same loop as bench/host/roundtrip.mjs
 * (1000 warm-up calls, then N sequential calls) and posts its figures on a
 * second channel; the program prints them as one JSON line and exits.
 *   cc -O2 -o reply_floor reply_floor.c $(pkg-config --cflags --libs webkit2gtk-4.1)
 *   DISPLAY=:99 ./reply_floor [calls=10000]
 * The message is a JSON text of the shape the bridge sends for a command.
 * With "eval" as second argument the answer goes the other way the program's
 * bridge uses: a plain message, answered by evaluating a script in the page
 * that resolves the waiting call; this isolates what the reply API saves. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static gboolean on_call(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                        gpointer data) {
    (void)manager;
    (void)data;
    /* Answer with a text of the bridge's answer size: parse nothing, echo the id. */
    char* text = jsc_value_to_string(value);
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    g_free(text);
    return TRUE;
}

static WebKitWebView* the_view;

static void on_eval_call(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
    (void)manager;
    (void)data;
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    char* script = g_strdup_printf("window.__answer(%s)", text);
    webkit_web_view_evaluate_javascript(the_view, script, -1, NULL, NULL, NULL, NULL, NULL);
    g_free(script);
    g_free(text);
}

static void on_done(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
    (void)manager;
    (void)data;
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    printf("%s\n", text);
    fflush(stdout);
    g_free(text);
    gtk_main_quit();
}

static const char* page =
    "<!doctype html><html><body><script>\n"
    "const n = %d;\n"
    "const h = window.webkit.messageHandlers;\n"
    "const viaEval = %d;\n"
    "let waiting = null;\n"
    "window.__answer = (text) => { const w = waiting; waiting = null; w(text); };\n"
    "const message = (i) => JSON.stringify({cmd: 'bench_unknown', callback: i, error: i + 1, payload: {}});\n"
    "const call = (i) => viaEval\n"
    "  ? new Promise((r) => { waiting = r; h.floor.postMessage(JSON.stringify(message(i))); })\n"
    "  : h.floor.postMessage(message(i));\n"
    "(async () => {\n"
    "  for (let i = 0; i < 1000; i++) await call(i);\n"
    "  const times = new Float64Array(n);\n"
    "  const start = performance.now();\n"
    "  for (let i = 0; i < n; i++) { const t = performance.now(); await call(i); times[i] = performance.now() - t; }\n"
    "  const total = performance.now() - start;\n"
    "  times.sort();\n"
    "  const at = (q) => times[Math.min(n - 1, Math.floor(q * n))];\n"
    "  h.done.postMessage(JSON.stringify({calls: n, total_ms: total, mean_ms: total / n, median_ms: at(0.5), "
    "p99_ms: at(0.99), max_ms: times[n - 1]}));\n"
    "})().catch((e) => h.done.postMessage(JSON.stringify({error: String(e)})));\n"
    "</script></body></html>";

int main(int argc, char** argv) {
    const int calls = argc > 1 ? atoi(argv[1]) : 10000;
    const int via_eval = argc > 2 && strcmp(argv[2], "eval") == 0;
    gtk_init(&argc, &argv);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (via_eval) {
        g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_eval_call), NULL);
        webkit_user_content_manager_register_script_message_handler(content, "floor");
    } else {
        g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_call), NULL);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", NULL);
    }
    g_signal_connect(content, "script-message-received::done", G_CALLBACK(on_done), NULL);
    webkit_user_content_manager_register_script_message_handler(content, "done");
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, NULL));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    the_view = WEBKIT_WEB_VIEW(view);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    char* html = g_strdup_printf(page, calls, via_eval);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, "http://floor.invalid/");
    g_free(html);
    gtk_main();
    return 0;
}
