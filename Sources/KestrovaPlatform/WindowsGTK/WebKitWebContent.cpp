// The web engine module: a WebKitGTK 4.1 view showing one page loaded from a string with no base URL.
//
// Messages reach the application only from the main frame. The message handler lives in an isolated script world
// that the page cannot reach; a script in the main frame only (not in nested frames) gives the page its usual
// window.webkit.messageHandlers.<name>.postMessage, which hands the message to the main frame's own window, and the
// isolated world's listener, also in the main frame only, forwards what that window posted to itself and nothing
// another frame posted to it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "KestrovaPlatform/WindowsGTK/Internal/WebContentModule.h"

namespace kestrova::gtkwindows {
namespace {

// Names the script world shared by the forwarder script and the message handler. Both must be
// registered under this one name, because a handler is visible only in the world it was registered
// for, and the forwarder looks it up there.
constexpr const char* bridgeWorld = "kestrova-bridge";
// Marks a window message as meant for the application. The page side wraps each body under this
// key, and the isolated listener lets messages without it pass, so the page's own postMessage
// traffic is untouched.
constexpr const char* bridgeKey = "__kestrovaScriptMessage";

// Builds the page's script. The JSON dump turns the name into a quoted JavaScript literal, so a
// name such as a"b becomes "a\"b" and cannot end the string early. If window.webkit already exists
// and cannot be redefined, the catch leaves it as it is.
std::string pageSideBridge(const std::string& handlerName) {
    const std::string name = nlohmann::json(handlerName).dump();
    const std::string key = nlohmann::json(bridgeKey).dump();
    return "(() => {\n"
           "  const post = (body) => window.postMessage({ [" + key + "]: body }, '*');\n"
           "  const handler = Object.freeze({ postMessage: post });\n"
           "  const handlers = Object.freeze({ [" + name + "]: handler });\n"
           "  try {\n"
           "    Object.defineProperty(window, 'webkit', { value: Object.freeze({ messageHandlers: handlers }) });\n"
           "  } catch (error) {}\n"
           "})();\n";
}

// Builds the forwarder. The null test is needed because typeof null is also 'object', and the in
// operator throws on values that are not objects. Listening in the capture phase from document
// start and stopping the event there keeps bridge messages away from listeners the page adds
// later.
std::string isolatedBridge(const std::string& handlerName) {
    const std::string name = nlohmann::json(handlerName).dump();
    const std::string key = nlohmann::json(bridgeKey).dump();
    return "window.addEventListener('message', (event) => {\n"
           "  const data = event.data;\n"
           "  if (event.source !== window || data === null || typeof data !== 'object' || !(" + key + " in data)) return;\n"
           "  event.stopImmediatePropagation();\n"
           "  window.webkit.messageHandlers[" + name + "].postMessage(data[" + key + "]);\n"
           "}, true);\n";
}

// A null world means the page's own world. Injection at document start puts the bridge in place
// before the page's scripts run. The caller owns the returned reference.
WebKitUserScript* topFrameScript(const std::string& source, const char* world) {
    if (world) {
        return webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr);
    }
    return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
}

// Owns one content manager and one view, and turns their signals into delegate calls. The signal
// handlers receive a raw pointer to this object, so they must be disconnected before it goes away.
class WebKitContent final : public WebContent {
public:
    // The scripts and the handler are set up before the view exists, so the first page loaded
    // already has them. The bridge is added ahead of the configuration's own script, which may
    // want to post a message straight away.
    WebKitContent(const WebViewConfiguration& configuration, WebViewDelegate& delegate, const std::string& background)
        : delegate_(delegate), handlerName_(configuration.messageHandlerName) {
        manager_ = webkit_user_content_manager_new();
        WebKitUserScript* bridge = topFrameScript(pageSideBridge(handlerName_), nullptr);
        webkit_user_content_manager_add_script(manager_, bridge);
        // The manager holds its own reference to an added script, so the one from creation is
        // released here and after each later add.
        webkit_user_script_unref(bridge);
        WebKitUserScript* forwarder = topFrameScript(isolatedBridge(handlerName_), bridgeWorld);
        webkit_user_content_manager_add_script(manager_, forwarder);
        webkit_user_script_unref(forwarder);
        if (!configuration.documentStartUserScript.empty()) {
            WebKitUserScript* script = topFrameScript(configuration.documentStartUserScript, nullptr);
            webkit_user_content_manager_add_script(manager_, script);
            webkit_user_script_unref(script);
        }
        webkit_user_content_manager_register_script_message_handler_in_world(manager_, handlerName_.c_str(), bridgeWorld);
        // The signal detail limits delivery to this handler: the name app gives
        // script-message-received::app. No view exists yet, so no message can arrive between
        // registering and connecting.
        const std::string signal = "script-message-received::" + handlerName_;
        g_signal_connect(manager_, signal.c_str(), G_CALLBACK(&WebKitContent::onScriptMessage), this);

        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager_));
        // A new widget has a floating reference. Sinking it makes this object an owner, so the
        // view outlives its removal from a container until the destructor runs.
        g_object_ref_sink(view_);
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        GdkRGBA color;
        // A colour that does not parse leaves the view's default background in place.
        if (gdk_rgba_parse(&color, background.c_str())) webkit_web_view_set_background_color(view_, &color);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebKitContent::onDecidePolicy), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(&WebKitContent::onLoadChanged), this);
        g_signal_connect(view_, "load-failed", G_CALLBACK(&WebKitContent::onLoadFailed), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebKitContent::onWebProcessTerminated), this);
        g_signal_connect(view_, "context-menu", G_CALLBACK(&WebKitContent::onContextMenu), this);
    }

    // The handlers go first, so that destroying the view cannot call back into a half-destroyed
    // object. The queued termination notice is then cancelled, since it also holds a pointer to
    // this object. Destroying the widget takes it out of its container before the last references
    // are dropped.
    ~WebKitContent() override {
        g_signal_handlers_disconnect_by_data(view_, this);
        g_signal_handlers_disconnect_by_data(manager_, this);
        if (terminationSource_) g_source_remove(terminationSource_);
        gtk_widget_destroy(GTK_WIDGET(view_));
        g_object_unref(view_);
        g_object_unref(manager_);
    }

    GtkWidget* widget() override { return GTK_WIDGET(view_); }

    void loadHTMLString(const std::string& html) override {
        // Set before the load starts, because onDecidePolicy uses it to tell this load from a
        // navigation begun by the page.
        ownLoadPending_ = true;
        failedLoad_ = false;
        webkit_web_view_load_html(view_, html.c_str(), nullptr);
    }

    void evaluateJavaScript(const std::string& script, std::function<void()> completion) override {
        struct Evaluation {
            std::function<void()> completion;
        };
        // The engine's callback is a plain C function, so the completion travels as its data
        // pointer and is freed there. It holds no pointer to this object, so a result may arrive
        // after the content is gone.
        auto* evaluation = new Evaluation{std::move(completion)};
        webkit_web_view_evaluate_javascript(
            view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Evaluation> run(static_cast<Evaluation*>(data));
                GError* error = nullptr;
                // The finish call yields either a value or an error. Both are released unread, and
                // the completion runs in either case.
                if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
                    g_object_unref(value);
                }
                if (error) g_error_free(error);
                if (run->completion) run->completion();
            },
            evaluation);
    }

private:
    // Turns the posted value into JSON: an object {a: 1} arrives as {"a":1}. Without JSON text the
    // body stays null and is still delivered.
    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<WebKitContent*>(data);
        nlohmann::json body;
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (gchar* text = value ? jsc_value_to_json(value, 0) : nullptr) {
            // Parsing with exceptions off gives a discarded value for bad text, which is dropped,
            // so no exception crosses the C signal code.
            body = nlohmann::json::parse(text, nullptr, false);
            g_free(text);
            if (body.is_discarded()) return;
        }
        // Only the main frame's forwarder (see the top of this file) reaches this handler.
        self->delegate_.didReceiveScriptMessage(body, true);
    }

    // Asks the delegate about navigations and new windows. Returning FALSE for other decisions,
    // such as responses, leaves them to the engine's default handling; TRUE says the decision was
    // answered here.
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
        auto* self = static_cast<WebKitContent*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* navigation =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(navigation);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        WebNavigationAction action;
        action.url = uri ? uri : "";
        // WebKitGTK does not say which frame navigates; a new window is never the main frame. The loads this view
        // starts itself are its page strings, which have no URL of their own.
        action.isMainFrame = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
        // All conditions must hold before a navigation counts as the application's own. A clicked
        // link to about:blank has another navigation type and fails even while a load is pending.
        // After one match the flag is cleared, so a second about:blank navigation fails until
        // loadHTMLString runs again.
        action.isRequestedByApplication = action.isMainFrame && self->ownLoadPending_ &&
                                          action.url == "about:blank" &&
                                          webkit_navigation_action_get_navigation_type(navigation) ==
                                              WEBKIT_NAVIGATION_TYPE_OTHER &&
                                          !webkit_navigation_action_is_user_gesture(navigation);
        // A newer page string replaces any older one still waiting, so one answered load settles them all.
        if (action.isRequestedByApplication) self->ownLoadPending_ = false;
        if (self->delegate_.decidePolicy(action) == WebNavigationPolicy::allow) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    // The engine reports a load as finished even after it failed. With started, failed, finished,
    // the flag set in onLoadFailed keeps the delegate from hearing of success as well.
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<WebKitContent*>(data);
        if (event == WEBKIT_LOAD_STARTED) self->failedLoad_ = false;
        if (event == WEBKIT_LOAD_FINISHED && !self->failedLoad_) self->delegate_.didFinishNavigation();
    }

    // Returning TRUE in each case keeps the engine from showing its own error page.
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
        auto* self = static_cast<WebKitContent*>(data);
        // A navigation the policy refused is not a failure of the page.
        if (error && g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
            return TRUE;
        }
        // A cancelled load, for example one stopped by a newer load, is not reported either.
        if (error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return TRUE;
        self->failedLoad_ = true;
        const std::string description = std::string(uri ? uri : "") + ": " + (error ? error->message : "failed");
        // A failure at the started stage comes before any content was committed, so it is
        // provisional; a later one interrupts a page already being shown.
        if (event == WEBKIT_LOAD_STARTED) {
            self->delegate_.didFailProvisionalNavigation(description);
        } else {
            self->delegate_.didFailNavigation(description);
        }
        return TRUE;
    }

    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        auto* self = static_cast<WebKitContent*>(data);
        // The delegate reloads the page: not from inside the engine's own notice.
        if (self->terminationSource_) return;
        // The stored id marks a notice as queued, so repeated terminations before it runs lead to
        // one delegate call.
        self->terminationSource_ = g_idle_add(
            [](gpointer inner) -> gboolean {
                auto* content = static_cast<WebKitContent*>(inner);
                // Cleared before the delegate is called, so a new termination can queue again and
                // the destructor does not cancel by an old id. Nothing touches the content after
                // that call.
                content->terminationSource_ = 0;
                content->delegate_.webContentProcessDidTerminate();
                return G_SOURCE_REMOVE;
            },
            self);
    }

    // The settings page has no use for "Back", "Reload" or "Inspect".
    static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
        return TRUE;
    }

    // Held by reference, so the delegate must outlive this object.
    WebViewDelegate& delegate_;
    std::string handlerName_;
    WebKitUserContentManager* manager_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // True from loadHTMLString until onDecidePolicy recognises that load.
    bool ownLoadPending_ = false;
    bool failedLoad_ = false;
    // Zero when no termination notice is queued.
    guint terminationSource_ = 0;
};

} // namespace
} // namespace kestrova::gtkwindows

// C linkage keeps the exported name unmangled, so it matches webContentFactoryName when looked up.
// The name is required because the bridge property, the handler and the signal detail are all
// built from it. The caller owns the returned object.
extern "C" __attribute__((visibility("default"))) kestrova::gtkwindows::WebContent*
kestrova_make_web_content(const kestrova::WebViewConfiguration& configuration, kestrova::WebViewDelegate& delegate,
                          const std::string& backgroundColor, std::string& error) {
    if (configuration.messageHandlerName.empty()) {
        error = "a web view needs a message handler name";
        return nullptr;
    }
    return new kestrova::gtkwindows::WebKitContent(configuration, delegate, backgroundColor);
}
