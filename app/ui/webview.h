#pragma once
// The page on GTK: a WebKit view showing one document served from our own URI scheme, patched by the UI layer,
// with two channels back: "ui" for DOM events and "pellumo" for the preview script's messages.
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "app/ui/ui.h"

namespace pellumo::ui {

struct WebViewOptions {
    std::string application_name;       // also the browser name an automation session asks for
    std::filesystem::path data_folder;  // the view's storage and cache
    bool allow_automation = false;      // let WebKitWebDriver drive the view (tests)
    GdkRGBA background{24 / 255.0, 24 / 255.0, 27 / 255.0, 1};
    std::string head;  // scripts and styles of the document's head, as markup
};

class WebView final : public Page {
public:
    explicit WebView(WebViewOptions options);
    ~WebView() override;
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    GtkWidget* widget() const { return GTK_WIDGET(view_); }
    // DOM events, by the address of the element that had the handler.
    void on_event(std::function<void(std::string_view address, const Event&)> f) { on_event_ = std::move(f); }
    // Called when the page's process ended (a crash, too little memory) and the page is being loaded again,
    // empty: whatever it held has to be sent again. Scripts sent from then on wait for the new document.
    void on_page_reloaded(std::function<void()> f) { on_page_reloaded_ = std::move(f); }

    void evaluate(std::string script) override;
    // As `evaluate`, calling `done` on the UI thread once the page has run the script.
    void evaluate(std::string script, std::function<void()> done);
    std::shared_ptr<void> add_route(std::string name, Route route) override;
    std::shared_ptr<void> listen(std::function<void(std::string)> receive) override;

private:
    struct Pending {
        std::string script;
        std::function<void()> done;
    };
    void send(Pending p);
    void loaded();
    void serve(WebKitURISchemeRequest* request);
    void ui_message(JSCValue* value);
    void pellumo_message(JSCValue* value);

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static void on_scheme_request(WebKitURISchemeRequest*, gpointer self);
    static void on_ui_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
    static void on_pellumo_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer self);

    WebViewOptions options_;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool ready_ = false;           // the document has loaded: scripts go straight in
    std::deque<Pending> waiting_;  // scripts sent before that, in order
    std::function<void(std::string_view, const Event&)> on_event_;
    std::function<void()> on_page_reloaded_;
    std::map<std::string, std::shared_ptr<Route>> routes_;
    std::shared_ptr<std::function<void(std::string)>> listener_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for answers that arrive after the view is gone
};

}  // namespace pellumo::ui
