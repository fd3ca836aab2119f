// The settings window: a local web page in a web view inside one fixed-size window. The page changes nothing by
// itself: it posts messages ("settings" handler), the controller acts through the closures the application set
// and answers every accepted change by pushing the complete state object into the page. Pushes asked for within
// one main-queue turn are coalesced; nothing is pushed before the page said "ready". The page is covered until it
// is ready or loaded, and the window is dragged by its top strip. Main thread only; the controller lives as long as
// the process and closing the window only hides it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "KestrovaCore/Audio/AudioInputDevice.h"
#include "KestrovaCore/Dictionary/VoicePersonalDictionaryTerm.h"
#include "KestrovaCore/Rewriting/VoiceAppWorkflowResolution.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaCore/Rewriting/VoiceRewriteStyle.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocalePreference.h"
#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"
#include "KestrovaCore/Shared/RawValues.h"
#include "KestrovaCore/Shortcut/VoiceShortcut.h"
#include "KestrovaCore/Shortcut/VoiceShortcutQuickCommand.h"
#include "KestrovaHost/OverlayScenes/VoiceLoadingPixelMatrixView.h"
#include "KestrovaHost/Session/RewriteModelState.h"
#include "KestrovaHost/SettingsWindow/SettingsWindowControlling.h"
#include "KestrovaHost/SettingsWindow/SettingsStores.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/SystemLocale.h"
#include "KestrovaPlatform/Base/UserDefaults.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"
#include "KestrovaPlatform/Windows/WindowPlatform.h"

namespace kestrova {

// The microphone list's entry for "the system's default input", in the page's state and its messages.
inline constexpr std::string_view settingsSystemDefaultSelectionID = "__system_default__";

// The four system permissions as they are now (read without prompting).
struct SystemPermissionStates {
    bool microphone = false;
    bool accessibility = false;
    bool inputMonitoring = false;
    bool screenRecording = false;
    bool operator==(const SystemPermissionStates&) const = default;
};

class VoiceWebSettingsWindowController final : public SettingsWindowControlling,
                                               public WebViewDelegate,
                                               public std::enable_shared_from_this<VoiceWebSettingsWindowController> {
public:
    enum class Tab { input, modes, workflow, dictionary, permissions };
    enum class WorkflowOption { agentCollaboration, emailReply, social, workChat, general };
    enum class DictionaryFilter { all, automatic, manual, defaultTerms };

    struct CurrentAppWorkflowState {
        std::string appName;
        std::string workflowIdentifier;
        std::string workflowTitle;
        VoiceAppWorkflowResolutionSource source = VoiceAppWorkflowResolutionSource::rule;
        std::optional<double> confidence;
        std::optional<std::string> manualOverrideWorkflowIdentifier;
        bool canPersist = false;
    };

    struct ModeDescriptor {
        VoiceRewriteStyle style;
        const char* title;
        const char* description;
        int fidelity;
        int emotion;
        int divergence;
    };
    static const std::vector<ModeDescriptor>& modeDescriptors();

    // The 22 closures the application sets once when it builds the controller.
    struct Closures {
        std::function<VoiceRewriteContext()> workflowContextProvider;
        std::function<bool()> canChangeInputSettings;
        std::function<void(const VoiceShortcut&)> onShortcutChanged;
        std::function<void(VoiceShortcutQuickCommand)> onShortcutCommandChanged;
        std::function<void(VoiceInterfaceLocalePreference)> onInterfaceLanguageChanged;
        std::function<void(VoiceOutputLanguage)> onOutputLanguageChanged;
        std::function<RewriteModelState()> rewriteModelStateProvider;
        std::function<std::optional<RecentWorkflowRecognition>()> recentWorkflowRecognitionProvider;
        std::function<std::optional<CurrentAppWorkflowState>()> currentAppWorkflowStateProvider;
        std::function<void(const std::string&)> onRewriteModelChanged;
        std::function<void(VoiceRewriteStyle)> onRewriteStyleChanged;
        std::function<VoiceRewriteStyle(const std::string&, VoiceRewriteStyle)> workflowRewriteStyleProvider;
        std::function<void(const std::string&, VoiceRewriteStyle)> onWorkflowRewriteStyleChanged;
        std::function<void(const std::optional<std::string>&)> onCurrentAppWorkflowOverrideChanged;
        std::function<void(bool)> onShortcutRecordingStateChanged;
        std::function<void()> onRequestMicrophonePermission;
        std::function<void()> onRequestAccessibilityPermission;
        std::function<void()> onRequestInputMonitoringPermission;
        std::function<void()> onRequestScreenRecordingPermission;
        std::function<void(bool)> onAnonymousAnalyticsChanged;
        std::function<void(bool)> onCrashReportingChanged;
        std::function<void(bool)> onVisibilityChanged;
        // After the page added or deleted a term in the personal dictionary file.
        std::function<void()> onPersonalDictionaryChanged;
    };

    // What the controller reads of the system, and where it finds the page.
    struct Environment {
        WindowPlatform& windows;
        MainQueue& mainQueue;
        // Where the store tasks run (the main queue's context).
        boost::asio::io_context& context;
        std::shared_ptr<UserDefaults> defaults;
        kestrova::Environment environment;
        const SystemLocale& locale;
        std::shared_ptr<ConsoleSink> console;
        const Clock& clock;
        std::function<std::vector<AudioInputDevice>()> availableDevices;
        std::function<SystemPermissionStates()> permissionStates;
        // Whether a crash-report destination is configured.
        std::function<bool()> crashReportingAvailable;
        // Opens a link the page followed in the user's browser.
        std::function<void(const std::string&)> openExternalURL;
        // Brings the application forward, ignoring other applications.
        std::function<void()> activateApplication;
        // The installed info dictionary (version texts).
        nlohmann::json bundleInfo = nlohmann::json::object();
        // The application's resources folder; the page is its SettingsWeb/index.html.
        std::filesystem::path resourcesDirectory;
        // Developer builds only: also SettingsWeb/dist/index.html under these, in this order.
        std::vector<std::filesystem::path> developerPageRoots;
        // The personal dictionary file; the default terms come from the resources through `environment`.
        std::filesystem::path personalDictionaryFile;
        // The delegate's stores; a null knowledge store counts as unavailable.
        std::shared_ptr<SettingsKnowledgeTermStore> knowledgeStore;
        std::shared_ptr<SettingsQualitySampleStore> sampleStore;
        // The accessibility setting to reduce motion, read on every frame of the loading indicator; none: off.
        std::function<bool()> reduceMotion;
    };

    struct InitialValues {
        Tab selectedTab = Tab::input;
        VoiceShortcut shortcut = VoiceShortcut::defaultShortcut();
        VoiceShortcutQuickCommand shortcutCommand = VoiceShortcutQuickCommand::quickTranslate;
        VoiceInterfaceLocalePreference interfaceLocalePreference = VoiceInterfaceLocalePreference::followSystem;
        VoiceOutputLanguage outputLanguage = VoiceOutputLanguage::simplifiedChinese;
        VoiceRewriteStyle rewriteStyle = VoiceRewriteStyle::standard;
    };

    static constexpr const char* fallbackPage =
        "<!doctype html>\n"
        "<html><body style=\"margin:0;background:#101011;color:#eee;font:13px -apple-system;display:grid;"
        "place-items:center;height:100vh;\">\n"
        "<div>设置页资源缺失。请先运行 <code>npm run build</code> 或重新打包。</div>\n"
        "</body></html>";
    static const std::string& errorReportingUserScript();

    // Builds the window, the web view and the cover, loads the page and reads the sample summary once.
    static std::shared_ptr<VoiceWebSettingsWindowController> make(Environment environment, InitialValues initial,
                                                                  Closures closures);
    ~VoiceWebSettingsWindowController() override;

    // SettingsWindowControlling
    bool isWindowVisible() const override;
    void showWindow() override;
    void refreshState() override;
    void refreshQualitySampleSummary() override;

    void presentWindow();
    void sendState(std::function<void()> completion = {});
    void scheduleStateUpdate(bool refreshWorkflow);
    void refreshWorkflowIfNeeded(bool force);
    nlohmann::json makeState();
    void handleScriptMessage(const nlohmann::json& body);
    // Whether a left mouse-down at this window point drags the window: the top 60 points without the leftmost 84.
    static bool isTitlebarDragEvent(WindowPoint point, ScreenSize contentSize);
    void hideLoadingView(double delay);

    // WebViewDelegate
    void didReceiveScriptMessage(const nlohmann::json& body, bool isMainFrame) override;
    void didFinishNavigation() override;
    void didFailNavigation(const std::string& description) override;
    void didFailProvisionalNavigation(const std::string& description) override;
    WebNavigationPolicy decidePolicy(const WebNavigationAction& action) override;
    void webContentProcessDidTerminate() override;

    // The current values the application writes before it asks for a push.
    VoiceShortcut shortcut = VoiceShortcut::defaultShortcut();
    VoiceShortcutQuickCommand shortcutCommand = VoiceShortcutQuickCommand::quickTranslate;
    VoiceInterfaceLocalePreference interfaceLocalePreference = VoiceInterfaceLocalePreference::followSystem;
    VoiceOutputLanguage outputLanguage = VoiceOutputLanguage::simplifiedChinese;
    VoiceRewriteStyle rewriteStyle = VoiceRewriteStyle::standard;
    Tab selectedTab = Tab::input;

    void setWindowTitle(const std::string& title);
    PlatformWindow& window() { return *window_; }
    WebView& webView() { return *webView_; }
    bool isWebViewReady() const { return webViewReady_; }
    bool isLoadingViewVisible() const { return loadingViewVisible_; }
    bool isLoadingIndicatorAnimating() const { return settingsLoadingPixelMatrixView_->isAnimating(); }
    double loadingViewAlpha() const { return loadingViewAlpha_; }
    bool isRecordingShortcut() const { return isRecordingShortcut_; }
    const std::string& settingsLoadMode() const { return settingsLoadMode_; }
    WorkflowOption selectedWorkflow() const { return selectedWorkflow_; }
    DictionaryFilter dictionaryFilter() const { return dictionaryFilter_; }

private:
    VoiceWebSettingsWindowController(Environment environment, InitialValues initial, Closures closures);
    void construct();
    VoiceInterfaceLanguage resolvedInterfaceLanguage() const;
    std::optional<std::filesystem::path> settingsWebIndexURL() const;
    void loadSettingsWeb();
    void showLoadingView();
    // Draws the dot-matrix indicator as it is now and hands the picture to the cover.
    void drawLoadingIndicator();

    // Messages and recording.
    void requestPermission(const std::string& permission);
    void beginShortcutRecording();
    std::optional<InputEvent> handleShortcutRecordingEvent(const InputEvent& event);
    void stopShortcutRecording(bool sendUpdate);
    void chooseInputDevice(const std::string& uid);

    // State blocks.
    WorkflowOption currentWorkflow() const;
    nlohmann::json microphoneState() const;
    nlohmann::json permissionState() const;
    std::string appVersionText() const;
    nlohmann::json workflowState(WorkflowOption option, WorkflowOption currentWorkflow) const;
    nlohmann::json currentAppWorkflowState(const CurrentAppWorkflowState& state) const;

    // Dictionary terms.
    nlohmann::json dictionaryTerms(const std::vector<VoicePersonalDictionaryTerm>& userTerms,
                                   const std::vector<VoicePersonalDictionaryTerm>& defaultTerms) const;
    void addDictionaryTerm(const std::string& phrase);
    void deleteDictionaryTerm(const std::string& phrase);
    void refreshQualityKnowledgeTermsIfEnabled();
    bool isKnowledgeStoreEnabled() const;

    // Quality samples.
    nlohmann::json qualitySampleSummaryPayload() const;
    // `keyReplaced` false (a clear whose key stayed) adds "keyReplaced": false to the status object.
    void updateQualitySampleOperation(const std::string& action, const std::string& status, bool keyReplaced = true);
    void exportQualitySamples();
    void clearQualitySamples();
    void openQualitySamplesFolder();
    std::string exportTimestamp() const;

    Environment env_;
    Closures closures_;
    std::shared_ptr<PlatformWindow> window_;
    std::shared_ptr<WebView> webView_;
    bool loadingViewVisible_ = true;
    // The cover's indicator: drawn here, with the overlay's code, and handed to the web view frame by frame.
    std::unique_ptr<VoiceLoadingPixelMatrixView> settingsLoadingPixelMatrixView_;
    double loadingViewAlpha_ = 1;
    // Counts cover showings, so a fade started for an earlier showing never hides a later one.
    int loadingViewGeneration_ = 0;
    bool webViewReady_ = false;
    int presentationGeneration_ = 0;
    WorkflowOption selectedWorkflow_ = WorkflowOption::general;
    bool workflowWasManuallySelected_ = false;
    DictionaryFilter dictionaryFilter_ = DictionaryFilter::all;
    std::optional<EventMonitorToken> localShortcutMonitor_;
    bool isRecordingShortcut_ = false;
    VoiceRewriteContext cachedWorkflowContext_;
    std::vector<VoiceLexiconTermRecord> qualityKnowledgeTerms_;
    bool qualityKnowledgeRefreshInFlight_ = false;
    VoiceQualitySampleSummary qualitySampleSummary_;
    bool qualitySampleSummaryAvailable_ = true;
    std::int64_t qualitySampleOperationRevision_ = 0;
    std::optional<nlohmann::json> qualitySampleOperation_;
    std::optional<WorkItem> deferredStateWorkItem_;
    bool deferredStateNeedsWorkflowRefresh_ = false;
    std::string settingsLoadMode_ = "uninitialized";
};

} // namespace kestrova

namespace kestrova {

template <>
struct RawValues<VoiceWebSettingsWindowController::Tab> {
    using T = VoiceWebSettingsWindowController::Tab;
    static constexpr std::array<RawValueCase<T>, 5> cases{{
        {T::input, "input"},
        {T::modes, "modes"},
        {T::workflow, "workflow"},
        {T::dictionary, "dictionary"},
        {T::permissions, "permissions"},
    }};
};

template <>
struct RawValues<VoiceWebSettingsWindowController::WorkflowOption> {
    using W = VoiceWebSettingsWindowController::WorkflowOption;
    static constexpr std::array<RawValueCase<W>, 5> cases{{
        {W::agentCollaboration, "agent-collaboration"},
        {W::emailReply, "email-reply"},
        {W::social, "social"},
        {W::workChat, "work-chat"},
        {W::general, "general"},
    }};
};

template <>
struct RawValues<VoiceWebSettingsWindowController::DictionaryFilter> {
    using F = VoiceWebSettingsWindowController::DictionaryFilter;
    static constexpr std::array<RawValueCase<F>, 4> cases{{
        {F::all, "all"},
        {F::automatic, "automatic"},
        {F::manual, "manual"},
        {F::defaultTerms, "default"},
    }};
};

} // namespace kestrova
