/*
 * Serves one generated page and any registered routes from the pellumo URI scheme to a WebKit
 * view, and passes the page's "ui" and "pellumo" messages back to callbacks. Scripts sent before
 * the document has loaded wait in waiting_, and loaded() runs them in order. Route handlers run on
 * detached threads, and their answers go back to the GLib main loop through g_idle_add. There a
 * weak copy of alive_ decides whether the request is still answered. The handles from add_route
 * and listen remove their entry when the last copy is dropped, unless the view is already gone.
 */
#include "app/ui/webview.h"

#include <cstdio>
#include <thread>

#include <libsoup/soup.h>

#include "core/json_read.h"

namespace pellumo::ui {

namespace {

constexpr const char* kScheme = "pellumo";
// Loaded once in the constructor and again after the page's process dies; serve answers both "/"
// and "/index.html" with the page.
constexpr const char* kPageUri = "pellumo://app/";

// Indent 0 gives compact JSON; when WebKit gives no text, the JSON literal null is returned, so
// callers never parse an empty string.
std::string js_to_json(JSCValue* value) {
    gchar* text = jsc_value_to_json(value, 0);
    std::string out = text ? text : "null";
    g_free(text);
    return out;
}

// An answer of a route, finished on the UI thread where WebKit wants it.
struct Answer {
    // Referenced in serve and released in finish_answer, whether or not it is answered.
    WebKitURISchemeRequest* request;
    Response response;
    // A weak copy of the view's alive_: it has expired once the view has been destroyed.
    std::weak_ptr<bool> alive;
};

// Runs once on the main loop, posted by serve's worker thread; the unique_ptr frees the Answer on
// both paths.
gboolean finish_answer(gpointer data) {
    std::unique_ptr<Answer> a(static_cast<Answer*>(data));
    if (!a->alive.expired()) {
        // The body moves to the heap so the GBytes can point into it without a copy; the free
        // function deletes the string when the last reference to the bytes goes.
        auto* body = new std::string(std::move(a->response.body));
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
        // The stream ends at the range's end: WebKit reads it to its end whatever length it is told.
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
        webkit_uri_scheme_response_set_status(response, a->response.status, nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : a->response.headers) {
            // A Content-Type header is given both as the response's content type and among the
            // headers; the name is matched without regard to case.
            if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
                webkit_uri_scheme_response_set_content_type(response, value.c_str());
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(a->request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }
    // Releases the reference taken in serve, also when the view is gone and the request is left
    // unanswered.
    g_object_unref(a->request);
    return G_SOURCE_REMOVE;
}

// A 404 with an empty stream of length 0, for paths that match no registered route.
void answer_not_found(WebKitURISchemeRequest* request) {
    GInputStream* stream = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 0);
    webkit_uri_scheme_response_set_status(response, 404, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Carries the optional done callback through the asynchronous call as its user data.
struct Evaluation {
    std::function<void()> done;
};

// The result value is dropped unread; done runs after every evaluation, failed or not.
void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Evaluation> e(static_cast<Evaluation*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    if (error) {
        // A script that threw is our own fault; say so where a developer will see it. A result that can't be
        // handed back (a function) doesn't matter: no result is awaited.
        if (g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED))
            std::fprintf(stderr, "pellumo: a script failed in the page: %s\n", error->message);
        g_error_free(error);
    }
    if (e && e->done) e->done();
}

}  // namespace

// The scheme and both message handlers are registered before the view exists and the page is
// loaded, so the first request and the first message already find them.
WebView::WebView(WebViewOptions options) : options_(std::move(options)) {
    const std::string folder = options_.data_folder.string();
    // One folder holds both the stored data and the cache.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", folder.c_str(),
                                                                     "base-cache-directory", folder.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // The view itself is the user data, with no destroy function; the destructor disconnects only
    // signal handlers.
    webkit_web_context_register_uri_scheme(context_, kScheme, &WebView::on_scheme_request, this, nullptr);
    if (options_.allow_automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(&WebView::on_automation_started), this);
    }

    content_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content_, "ui");
    webkit_user_content_manager_register_script_message_handler(content_, "pellumo");
    g_signal_connect(content_, "script-message-received::ui", G_CALLBACK(&WebView::on_ui_message), this);
    g_signal_connect(content_, "script-message-received::pellumo", G_CALLBACK(&WebView::on_pellumo_message), this);

    // The play button asks for playback through the application, so the page has no user gesture of its own.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // The automation flag on the view matches the one on the context, so a session started there
    // can drive this view.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content_, "website-policies", policies, "is-controlled-by-automation",
                                         options_.allow_automation ? TRUE : FALSE, nullptr));
    g_object_unref(policies);
    // Takes the floating reference of the new widget, so the view stays alive when removed from a
    // container until the destructor's unref.
    g_object_ref_sink(view_);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.allow_automation ? TRUE : FALSE);
    webkit_web_view_set_background_color(view_, &options_.background);
    // Connected before the load starts, so the first load-finished is not missed.
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebView::on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebView::on_web_process_terminated), this);
    webkit_web_view_load_uri(view_, kPageUri);
}

// Resetting drops the only strong reference to the flag, so every weak copy in pending answers and
// returned handles expires. Handlers are disconnected before the unrefs, so no signal reaches this
// freed object.
WebView::~WebView() {
    *alive_ = false;
    alive_.reset();
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(context_, this);
    g_object_unref(view_);
    g_object_unref(content_);
    g_object_unref(context_);
}

void WebView::evaluate(std::string script) { send({std::move(script), nullptr}); }

void WebView::evaluate(std::string script, std::function<void()> done) { send({std::move(script), std::move(done)}); }

// Before load, scripts queue with their callbacks; after it, each gets an Evaluation, which
// evaluated frees.
void WebView::send(Pending p) {
    if (!ready_) {
        waiting_.push_back(std::move(p));
        return;
    }
    auto* e = new Evaluation{std::move(p.done)};
    webkit_web_view_evaluate_javascript(view_, p.script.data(), static_cast<gssize>(p.script.size()), nullptr, nullptr,
                                        nullptr, &evaluated, e);
}

void WebView::loaded() {
    // Set first so each send in the loop evaluates at once instead of queueing again; front first
    // keeps the order sent.
    ready_ = true;
    while (!waiting_.empty()) {
        Pending p = std::move(waiting_.front());
        waiting_.pop_front();
        send(std::move(p));
    }
}

// The handle is an empty shared_ptr whose deleter unregisters the route when its last copy is
// dropped. It erases only the route it added: after add_route("a", r1) gives h1 and add_route("a",
// r2) gives h2, dropping h1 finds r2 and leaves it.
std::shared_ptr<void> WebView::add_route(std::string name, Route route) {
    auto shared = std::make_shared<Route>(std::move(route));
    routes_[name] = shared;
    std::weak_ptr<bool> alive = alive_;
    return std::shared_ptr<void>(nullptr, [this, alive, name, shared](void*) {
        if (alive.expired()) return;
        auto it = routes_.find(name);
        if (it != routes_.end() && it->second == shared) routes_.erase(it);
    });
}

// Only one listener at a time: a new call replaces the old one, and an old handle clears listener_
// only while its own function is still set.
std::shared_ptr<void> WebView::listen(std::function<void(std::string)> receive) {
    auto shared = std::make_shared<std::function<void(std::string)>>(std::move(receive));
    listener_ = shared;
    std::weak_ptr<bool> alive = alive_;
    return std::shared_ptr<void>(nullptr, [this, alive, shared](void*) {
        if (!alive.expired() && listener_ == shared) listener_.reset();
    });
}

void WebView::serve(WebKitURISchemeRequest* request) {
    const std::string path = webkit_uri_scheme_request_get_path(request);
    if (path == "/" || path == "/index.html") {
        // The page is generated from the application name and the head markup, with an empty body.
        const std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" +
                                 options_.application_name + "</title>" + options_.head + "</head><body></body></html>";
        GBytes* bytes = g_bytes_new(page.data(), page.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.size()), "text/html");
        g_object_unref(stream);
        g_bytes_unref(bytes);
        return;
    }

    // "/{route}/..." goes to the route of that name while one is registered.
    const auto end = path.find('/', 1);
    const std::string name = end == std::string::npos ? std::string() : path.substr(1, end - 1);
    auto it = routes_.find(name);
    if (it == routes_.end()) {
        answer_not_found(request);
        return;
    }
    // The Range header, if any, goes to the route as it came, untrimmed and unparsed.
    std::optional<std::string> range;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
        if (const char* r = soup_message_headers_get_one(headers, "Range")) range = r;

    auto* answer = new Answer{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), {}, alive_};
    // The thread holds the route by shared_ptr, so dropping the route's handle meanwhile does not
    // free the function it runs.
    std::thread([answer, route = it->second, path, range] {
        answer->response = (*route)(path, range ? std::optional<std::string_view>(*range) : std::nullopt);
        g_idle_add(&finish_answer, answer);
    }).detach();
}

// Input that does not parse or is not an object is dropped silently. Missing or mistyped fields
// read as "" or false. For example, {"h":"3","type":"click","self":true} calls on_event_("3", …)
// with type "click", on_self true and everything else empty or false.
void WebView::ui_message(JSCValue* value) {
    auto doc = json::parse(js_to_json(value));
    if (!doc) return;
    auto o = json::Object::open(doc->root(), "the event");
    if (!o) return;
    auto text = [&](std::string_view k) -> std::string {
        const json::Value* v = o->find(k);
        return v && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : std::string();
    };
    auto flag = [&](std::string_view k) {
        const json::Value* v = o->find(k);
        return v && v->IsBool() && v->GetBool();
    };
    Event e;
    e.type = text("type");
    e.value = text("value");
    e.checked = flag("checked");
    e.key = text("key");
    e.cmd = flag("cmd");
    e.shift = flag("shift");
    e.on_self = flag("self");
    if (on_event_) on_event_(text("h"), e);
}

void WebView::pellumo_message(JSCValue* value) {
    // Copying listener_ first keeps the function alive even if the call replaces or drops the
    // listener.
    if (auto listener = listener_) (*listener)(js_to_json(value));
}

void WebView::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // Fires again after each reload, which runs the scripts sent since the crash.
    if (event == WEBKIT_LOAD_FINISHED) static_cast<WebView*>(self)->loaded();
}

void WebView::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* me = static_cast<WebView*>(self);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    // A page that dies again before it has even loaded would only die again: it stays blank.
    if (!me->ready_) return;
    std::fprintf(stderr, "pellumo: the page's process ended; loading the page again\n");
    // Cleared before the reload so scripts sent from now on wait for the new document, including
    // any sent by on_page_reloaded_.
    me->ready_ = false;
    webkit_web_view_load_uri(me->view_, kPageUri);
    if (me->on_page_reloaded_) me->on_page_reloaded_();
}

void WebView::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<WebView*>(self)->serve(request);
}

void WebView::on_ui_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    static_cast<WebView*>(self)->ui_message(webkit_javascript_result_get_js_value(result));
}

void WebView::on_pellumo_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    static_cast<WebView*>(self)->pellumo_message(webkit_javascript_result_get_js_value(result));
}

// An automation session is handed the one existing view, never a new one.
WebKitWebView* WebView::on_create_web_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<WebView*>(self)->view_;
}

void WebView::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* me = static_cast<WebView*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    // The name the session reports is the application name from the options.
    webkit_application_info_set_name(info, me->options_.application_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&WebView::on_create_web_view), self);
}

}  // namespace pellumo::ui
