/*
 * Runs the settings window from creation to teardown: it finds and loads the page, keeps a cover
 * over it while it loads, and pushes application state into it as JSON. Control starts in make,
 * which builds the object and then calls construct, because the callbacks set there need a live
 * shared_ptr. A finished navigation fades the cover out, while a terminated web process puts it
 * back and loads the page again. State requests meet in scheduleStateUpdate, which ends in
 * sendState, and sendState pushes only while webViewReady_ is true. Delayed callbacks hold weak
 * pointers, and the cover and presentation callbacks also compare a generation counter, so late
 * ones do nothing.
 */
#include "KestrovaHost/SettingsWindow/VoiceWebSettingsWindowController.h"

#include <fstream>
#include <sstream>

#include "KestrovaCore/Overlay/OverlayLinkDetector.h"
#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/SettingsWindow/KestrovaWindowPresenceCoordinator.h"
#include "KestrovaPlatform/Drawing/DrawingRenderer.h"

namespace kestrova {

namespace {

constexpr double windowWidth = 760;
constexpr double windowHeight = 472;
constexpr double dragStripInset = 84;
constexpr double dragStripHeight = 60;
constexpr double coverFadeDuration = 0.16;
// Longer than coverFadeDuration by 0.02 s, so the cover is taken away only after its fade has
// reached zero.
constexpr double coverHideAfter = 0.18;

// Gives cachedWorkflowContext_ a value before the first read, and serves as the context when no
// workflowContextProvider closure is set.
VoiceRewriteContext emptyContext() {
    return VoiceRewriteContext(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, false, VoicePersonalDictionary());
}

// Relies on nlohmann::json::dump, whose default error handler throws on a string that is not valid
// UTF-8. The serialised copy is thrown away; only whether it threw matters.
bool isValidUTF8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

} // namespace

const std::string& VoiceWebSettingsWindowController::errorReportingUserScript() {
    static const std::string script = R"JS((function () {
  function report(value) {
    try {
      var handlers = window.webkit && window.webkit.messageHandlers;
      if (handlers && handlers.settings) {
        handlers.settings.postMessage({ type: "webError", message: String(value) });
      }
    } catch (ignored) {}
  }
  window.addEventListener("error", function (event) {
    var text = event.message || "script error";
    if (event.filename) text += " @ " + event.filename + ":" + event.lineno;
    report(text);
  });
  window.addEventListener("unhandledrejection", function (event) {
    var reason = event.reason;
    report("unhandled rejection: " + (reason && reason.message ? reason.message : String(reason)));
  });
})();)JS";
    return script;
}

std::shared_ptr<VoiceWebSettingsWindowController> VoiceWebSettingsWindowController::make(Environment environment,
                                                                                          InitialValues initial,
                                                                                          Closures closures) {
    // The constructor is private, so std::make_shared could not reach it and new is used here.
    std::shared_ptr<VoiceWebSettingsWindowController> controller(
        new VoiceWebSettingsWindowController(std::move(environment), initial, std::move(closures)));
    // Must follow the shared_ptr's creation: weak_from_this gives an empty pointer until a
    // shared_ptr owns the object, and each handler set in construct would then do nothing.
    controller->construct();
    return controller;
}

// Only stores values. The window, web view and loading indicator stay null until construct has
// run.
VoiceWebSettingsWindowController::VoiceWebSettingsWindowController(Environment environment, InitialValues initial,
                                                                   Closures closures)
    : shortcut(initial.shortcut),
      shortcutCommand(initial.shortcutCommand),
      interfaceLocalePreference(initial.interfaceLocalePreference),
      outputLanguage(initial.outputLanguage),
      rewriteStyle(initial.rewriteStyle),
      selectedTab(initial.selectedTab),
      env_(std::move(environment)),
      closures_(std::move(closures)),
      cachedWorkflowContext_(emptyContext()) {}

// Window and web platform objects are shared and could outlive the controller, so the key monitor
// is removed and the window's handlers are replaced by empty ones. window_ is tested because it is
// null if construct did not get as far as creating it.
VoiceWebSettingsWindowController::~VoiceWebSettingsWindowController() {
    if (deferredStateWorkItem_) deferredStateWorkItem_->cancel();
    if (localShortcutMonitor_) env_.windows.removeLocalKeyMonitor(*localShortcutMonitor_);
    if (window_) {
        window_->setCloseHandler({});
        window_->setDragZone({});
    }
}

// The order matters: the web view is created inside the window, and showLoadingView uses the
// window, the web view and the indicator, so all three must exist before it is called.
void VoiceWebSettingsWindowController::construct() {
    WindowConfiguration configuration;
    configuration.title = VoiceInterfaceStrings::text(VoiceInterfaceStringKey::settingsWindowTitle,
                                                      resolvedInterfaceLanguage());
    configuration.contentSize = {windowWidth, windowHeight};
    configuration.borderless = false;
    configuration.backgroundColor = "#101011";
    window_ = env_.windows.makeWindow(configuration);
    // The name "settings" must match window.webkit.messageHandlers.settings in the injected
    // script, or its reports find no handler.
    webView_ = env_.windows.makeWebView(*window_, {errorReportingUserScript(), "settings"}, *this);

    // Captured weakly because the controller owns the window and the indicator that store these
    // handlers; a strong capture would form a cycle and the controller would never be destroyed.
    std::weak_ptr<VoiceWebSettingsWindowController> weak = weak_from_this();
    settingsLoadingPixelMatrixView_ = std::make_unique<VoiceLoadingPixelMatrixView>(env_.mainQueue, env_.reduceMotion);
    settingsLoadingPixelMatrixView_->setDisplayHandler([weak] {
        if (auto self = weak.lock()) self->drawLoadingIndicator();
    });
    // Closing ends a running shortcut recording without asking for a state push, and stops the
    // indicator's redraws. loadingViewVisible_ is left alone, so presentWindow can restart the
    // animation if the cover is still up.
    window_->setCloseHandler([weak] {
        if (auto self = weak.lock()) {
            self->stopShortcutRecording(false);
            self->settingsLoadingPixelMatrixView_->stopAnimating();
            if (self->closures_.onVisibilityChanged) self->closures_.onVisibilityChanged(false);
        }
    });
    window_->setDragZone([weak](WindowPoint point) {
        auto self = weak.lock();
        return self && isTitlebarDragEvent(point, self->window_->contentSize());
    });
    showLoadingView();
    loadSettingsWeb();
    refreshQualitySampleSummary();
}

VoiceInterfaceLanguage VoiceWebSettingsWindowController::resolvedInterfaceLanguage() const {
    return resolvedLanguage(interfaceLocalePreference, env_.locale);
}

void VoiceWebSettingsWindowController::setWindowTitle(const std::string& title) { window_->setTitle(title); }

// y grows upwards from the bottom edge. With the 760 by 472 content size the strip starts at y =
// 472 - 60 = 412: (100, 420) drags, while (50, 420) is too far left and (100, 400) too low.
bool VoiceWebSettingsWindowController::isTitlebarDragEvent(WindowPoint point, ScreenSize contentSize) {
    return point.x >= dragStripInset && point.y >= contentSize.height - dragStripHeight;
}

// Page loading.

std::optional<std::filesystem::path> VoiceWebSettingsWindowController::settingsWebIndexURL() const {
    // Order is priority: the packaged page wins over developer builds, and those are tried in the
    // order given.
    std::vector<std::filesystem::path> candidates;
    if (!env_.resourcesDirectory.empty()) candidates.push_back(env_.resourcesDirectory / "SettingsWeb" / "index.html");
    for (const std::filesystem::path& root : env_.developerPageRoots) {
        candidates.push_back(root / "SettingsWeb" / "dist" / "index.html");
    }
    for (const std::filesystem::path& candidate : candidates) {
        std::error_code error;
        // The error_code overload does not throw, so a candidate that is missing or cannot be
        // examined is simply passed over.
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
    return std::nullopt;
}

// Each path sets settingsLoadMode_ before it loads, because didFinishNavigation logs that value.
// The fallback page goes through the same load call as the real one.
void VoiceWebSettingsWindowController::loadSettingsWeb() {
    const std::optional<std::filesystem::path> page = settingsWebIndexURL();
    if (!page) {
        settingsLoadMode_ = "missingFallback";
        webView_->loadHTMLString(fallbackPage);
        return;
    }
    std::ifstream input(*page, std::ios::binary);
    std::ostringstream text;
    text << input.rdbuf();
    const std::string html = text.str();
    // Catches a file that could not be opened: the stream then has failbit set and is neither good
    // nor at end of file.
    if (!input.good() && !input.eof()) {
        settingsLoadMode_ = "readFailureFallback";
        env_.console->writeOutputLine("[SettingsWeb] failed to read packaged HTML: ios_base::failure");
        webView_->loadHTMLString(fallbackPage);
        return;
    }
    // Shares its load mode with the open failure above; only the console line tells the two apart.
    if (!isValidUTF8(html)) {
        settingsLoadMode_ = "readFailureFallback";
        env_.console->writeOutputLine("[SettingsWeb] failed to read packaged HTML: invalidUTF8");
        webView_->loadHTMLString(fallbackPage);
        return;
    }
    settingsLoadMode_ = "inlineHTML";
    webView_->loadHTMLString(html);
}

// The loading cover.

void VoiceWebSettingsWindowController::showLoadingView() {
    // Makes any hide still pending from an earlier showing out of date before the cover comes
    // back.
    ++loadingViewGeneration_;
    loadingViewVisible_ = true;
    loadingViewAlpha_ = 1;
    // The cover's texts follow the interface language of the moment it is shown.
    const VoiceInterfaceLanguage language = resolvedInterfaceLanguage();
    webView_->setLoadingCover(
        {true, 1, "Kestrova", VoiceInterfaceStrings::text(VoiceInterfaceStringKey::settingsLoading, language)}, 0);
    // The window is built at launch and may stay hidden all session: its indicator's 30 redraws a second run only
    // while it is on screen, so an idle application uses no CPU.
    if (window_->isVisible()) settingsLoadingPixelMatrixView_->startAnimating();
}

void VoiceWebSettingsWindowController::drawLoadingIndicator() {
    VoiceLoadingPixelMatrixView& indicator = *settingsLoadingPixelMatrixView_;
    indicator.clearNeedsDisplay();
    // Idle, the indicator draws nothing.
    if (!indicator.isAnimating()) {
        // A null frame takes the last drawn picture off the cover, so no frozen indicator is left
        // behind.
        webView_->setLoadingIndicatorFrame(nullptr);
        return;
    }
    const std::optional<ScreenInfo> screen = window_->screen();
    // Falls back to 1 when the window is on no screen or the screen reports a scale of zero or
    // less.
    const double scale = screen && screen->pixelScale > 0 ? screen->pixelScale : 1;
    constexpr double side = VoiceLoadingPixelMatrixView::intrinsicSide;
    auto frame = std::make_shared<drawing::Image>(drawing::Size{side, side}, scale);
    drawing::render(indicator.draw({side, side}), *frame);
    webView_->setLoadingIndicatorFrame(std::move(frame));
}

// Hides in two steps. With the 0.15 s delay used after navigation, the fade starts at 0.15 s, ends
// at 0.31 s, and the cover is removed at 0.15 + 0.18 = 0.33 s. loadingViewVisible_ stays true
// until that removal.
void VoiceWebSettingsWindowController::hideLoadingView(double delay) {
    if (!loadingViewVisible_) return;
    std::weak_ptr<VoiceWebSettingsWindowController> weak = weak_from_this();
    // If this captures 1 and the page is reloaded before the timer fires, showLoadingView raises
    // the counter to 2 and the callback returns without touching the new cover.
    const int generation = loadingViewGeneration_;
    env_.mainQueue.postAfter(delay, [weak, generation] {
        auto self = weak.lock();
        // A second fade that finds the cover already gone changes nothing.
        if (!self || generation != self->loadingViewGeneration_ || !self->loadingViewVisible_) return;
        self->loadingViewAlpha_ = 0;
        const VoiceInterfaceLanguage language = self->resolvedInterfaceLanguage();
        self->webView_->setLoadingCover(
            {true, 0, "Kestrova", VoiceInterfaceStrings::text(VoiceInterfaceStringKey::settingsLoading, language)},
            coverFadeDuration);
        // The generation is checked again inside, because the cover may be shown anew during the
        // 0.18 s between fade and removal.
        self->env_.mainQueue.postAfter(coverHideAfter, [weak, generation] {
            auto inner = weak.lock();
            if (!inner || generation != inner->loadingViewGeneration_) return;
            inner->settingsLoadingPixelMatrixView_->stopAnimating();
            inner->loadingViewVisible_ = false;
            inner->webView_->setLoadingCover({false, 0, {}, {}}, 0);
        });
    });
}

// Presenting.

bool VoiceWebSettingsWindowController::isWindowVisible() const { return window_->isVisible(); }

void VoiceWebSettingsWindowController::presentWindow() {
    if (closures_.onVisibilityChanged) closures_.onVisibilityChanged(true);
    KestrovaWindowPlacement::centerOnPointerScreen(*window_, env_.windows);
    window_->orderFrontAndMakeKey();
    // showLoadingView does not start the animation for a hidden window, so a cover that is still
    // up gets it here, once the window has been ordered front.
    if (loadingViewVisible_) settingsLoadingPixelMatrixView_->startAnimating();
    if (env_.activateApplication) env_.activateApplication();
    scheduleStateUpdate(true);
}

// Once the page is ready, its state is pushed first and the window appears from the completion, so
// it does not open on old values. Before that there is nothing to push, and the window opens at
// once.
void VoiceWebSettingsWindowController::showWindow() {
    const int generation = ++presentationGeneration_;
    if (!webViewReady_) {
        presentWindow();
        return;
    }
    std::weak_ptr<VoiceWebSettingsWindowController> weak = weak_from_this();
    sendState([weak, generation] {
        auto self = weak.lock();
        // Two quick calls take generations 1 and 2; the first completion finds 2 and leaves the
        // presenting to the second.
        if (self && self->presentationGeneration_ == generation) self->presentWindow();
    });
}

// Pushing state.

void VoiceWebSettingsWindowController::sendState(std::function<void()> completion) {
    // The completion runs even when nothing is sent, because showWindow presents the window from
    // it.
    if (!webViewReady_) {
        if (completion) completion();
        return;
    }
    std::string text;
    try {
        text = makeState().dump();
    } catch (const nlohmann::json::exception&) {
        // Text that is not UTF-8 cannot be serialised: nothing is sent.
        if (completion) completion();
        return;
    }
    // The JSON is placed unquoted, so the page receives an object rather than a string. The
    // leading test makes the call do nothing on a page that has not defined KestrovaSettings.
    webView_->evaluateJavaScript("window.KestrovaSettings && window.KestrovaSettings.receiveState(" + text + ");",
                                 std::move(completion));
}

// Each call replaces the pending item, but the refresh flag accumulates: a call with true followed
// by one with false in the same turn gives one push that still refreshes the workflow.
void VoiceWebSettingsWindowController::scheduleStateUpdate(bool refreshWorkflow) {
    deferredStateNeedsWorkflowRefresh_ = deferredStateNeedsWorkflowRefresh_ || refreshWorkflow;
    if (deferredStateWorkItem_) deferredStateWorkItem_->cancel();
    std::weak_ptr<VoiceWebSettingsWindowController> weak = weak_from_this();
    deferredStateWorkItem_ = env_.mainQueue.postAfter(0, [weak] {
        auto self = weak.lock();
        if (!self) return;
        const bool refresh = self->deferredStateNeedsWorkflowRefresh_;
        // Flag and item are cleared before the work starts, so a request made during it is
        // scheduled afresh instead of being wiped.
        self->deferredStateNeedsWorkflowRefresh_ = false;
        self->deferredStateWorkItem_.reset();
        if (refresh) self->refreshWorkflowIfNeeded(false);
        self->sendState();
    });
}

// The cached context is read again on each call. The selected workflow follows it unless the user
// picked one by hand, and force overrides that pick.
void VoiceWebSettingsWindowController::refreshWorkflowIfNeeded(bool force) {
    cachedWorkflowContext_ = closures_.workflowContextProvider ? closures_.workflowContextProvider() : emptyContext();
    if (!force && workflowWasManuallySelected_) return;
    selectedWorkflow_ = currentWorkflow();
}

// Asks the resolved provider first and falls back to the policy's own rule when there is no
// provider or it gives no answer.
VoiceWebSettingsWindowController::WorkflowOption VoiceWebSettingsWindowController::currentWorkflow() const {
    std::string identifier;
    std::optional<VoiceAppWorkflow> resolved;
    if (const auto provider = VoiceAppWorkflowPolicy::resolvedWorkflowProvider()) resolved = provider(cachedWorkflowContext_);
    if (resolved) {
        identifier = resolved->identifier;
    } else {
        identifier = VoiceAppWorkflowPolicy::workflow(cachedWorkflowContext_.sourceApplicationName(),
                                                      cachedWorkflowContext_.sourceApplicationBundleIdentifier(),
                                                      cachedWorkflowContext_.focusedElementDescription(),
                                                      cachedWorkflowContext_.focusedTextPreview())
                         .identifier;
    }
    // The identifier must equal one of the raw values in the header: "email-reply" gives
    // emailReply, and an unknown identifier gives general.
    return fromRawValue<WorkflowOption>(identifier).value_or(WorkflowOption::general);
}

void VoiceWebSettingsWindowController::refreshState() {
    // The front field's workflow context is read again only for a window the user sees: every dictation refreshes
    // the state, and each read walks the front field through accessibility. Presenting the window reads it anyway.
    scheduleStateUpdate(isWindowVisible());
    refreshQualitySampleSummary();
    refreshQualityKnowledgeTermsIfEnabled();
}

// Web view callbacks.

void VoiceWebSettingsWindowController::didReceiveScriptMessage(const nlohmann::json& body, bool isMainFrame) {
    // Only our own page speaks to the application; a frame it might embed does not.
    if (!isMainFrame) return;
    std::weak_ptr<VoiceWebSettingsWindowController> weak = weak_from_this();
    // The body is copied into the closure, because the handler runs in a later main-queue turn,
    // after the caller's reference may have ended.
    env_.mainQueue.post([weak, body] {
        if (auto self = weak.lock()) self->handleScriptMessage(body);
    });
}

void VoiceWebSettingsWindowController::didFinishNavigation() {
    env_.console->writeOutputLine("[SettingsWeb] navigation finished mode=" + settingsLoadMode_);
    // Does not wait for the page to say "ready": the fallback page contains no script that could,
    // and its text must still become visible.
    hideLoadingView(0.15);
}

void VoiceWebSettingsWindowController::didFailNavigation(const std::string& description) {
    env_.console->writeOutputLine("[SettingsWeb] navigation failed: " + description);
}

void VoiceWebSettingsWindowController::didFailProvisionalNavigation(const std::string& description) {
    env_.console->writeOutputLine("[SettingsWeb] provisional navigation failed: " + description);
}

WebNavigationPolicy VoiceWebSettingsWindowController::decidePolicy(const WebNavigationAction& action) {
    // The window shows only the page it loaded itself; a link the page follows opens in the user's browser, and
    // only for the schemes a link may open.
    if (action.isRequestedByApplication && action.isMainFrame) return WebNavigationPolicy::allow;
    // Subframe navigations also end here, even those the application requested, since both
    // conditions above must hold. The result is cancel whether or not the link is handed to the
    // browser.
    env_.console->writeOutputLine("[SettingsWeb] navigation blocked: " + action.url);
    if (env_.openExternalURL && OverlayLinkDetector::isOpenableURL(action.url)) {
        env_.openExternalURL(action.url);
    }
    return WebNavigationPolicy::cancel;
}

void VoiceWebSettingsWindowController::webContentProcessDidTerminate() {
    // The page is gone with its process: until the reloaded page says "ready" again nothing is pushed, and the
    // cover hides the blank view.
    env_.console->writeOutputLine("[SettingsWeb] web content process terminated; reloading");
    // Cleared before the reload, so a push that falls in between returns early from sendState
    // instead of running script in a page that is gone.
    webViewReady_ = false;
    showLoadingView();
    loadSettingsWeb();
}

} // namespace kestrova
