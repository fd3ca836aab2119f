// The settings window on the fixture's desktop (scripts/desktop-fixture; skipped without it): the real controller,
// the real page and the GTK windows module with WebKitGTK, driven by the application's own main queue and GLib
// pump. What the page posts and what the engine decides is observed between the engine and the controller; the page
// is read by evaluating a probe that posts what it finds through the same bridge.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "KestrovaHost/SettingsWindow/SettingsTestSupport.h"
#include "KestrovaPlatform/GLib/GLibMainContextPump.h"
#include "KestrovaPlatform/WindowsLoader/ModuleWindowPlatform.h"
#include "Support/BuildPaths.h"

namespace kestrova {
namespace {

// Both variables must be set and non-empty. The pointer is tested before it is dereferenced
// because getenv returns null for an unset name.
bool fixturePresent() {
    const char* fixture = std::getenv("KESTROVA_DESKTOP_FIXTURE");
    const char* display = std::getenv("DISPLAY");
    return fixture && *fixture && display && *display;
}

// A macro rather than a function because GTEST_SKIP returns from the function it is expanded in,
// so it has to stand in the test body itself. SetUp merely returns early without the fixture,
// which leaves the platform pointers null; a test must therefore use this before it touches them.
#define REQUIRE_DESKTOP()                                                                                           \
    do {                                                                                                            \
        if (!fixturePresent()) GTEST_SKIP() << "no desktop fixture: run through scripts/desktop-fixture";           \
    } while (false)

// What passes between the engine and the controller.
struct Observations {
    // Kept in order of arrival, so front() is the first load's entry and back() the latest. The
    // waits in the tests poll these lists between runs of the main queue.
    std::vector<nlohmann::json> messages;
    std::vector<std::pair<WebNavigationAction, WebNavigationPolicy>> navigations;
    std::vector<WebViewLoadingCover> covers;
    std::vector<std::string> completedScripts;
    int terminations = 0;
    int indicatorFrames = 0;

    // A body that is not an object is left out, and an object without a type counts as having an
    // empty one.
    std::size_t count(const std::string& type) const {
        return std::count_if(messages.begin(), messages.end(),
                             [&](const nlohmann::json& m) { return m.is_object() && m.value("type", "") == type; });
    }
};

// Stands in for the controller's delegate towards the engine: it notes what arrives and passes
// each call on unchanged, so the controller behaves as it would without it. It holds references,
// so the inner delegate and the observations must outlive it.
class ObservingDelegate final : public WebViewDelegate {
public:
    ObservingDelegate(WebViewDelegate& inner, Observations& seen) : inner_(inner), seen_(seen) {}
    void didReceiveScriptMessage(const nlohmann::json& body, bool isMainFrame) override {
        // Noted before it is forwarded, so the record already holds the message when the
        // controller reacts to it.
        seen_.messages.push_back(body);
        inner_.didReceiveScriptMessage(body, isMainFrame);
    }
    void didFinishNavigation() override { inner_.didFinishNavigation(); }
    void didFailNavigation(const std::string& description) override { inner_.didFailNavigation(description); }
    void didFailProvisionalNavigation(const std::string& description) override {
        inner_.didFailProvisionalNavigation(description);
    }
    WebNavigationPolicy decidePolicy(const WebNavigationAction& action) override {
        // The controller decides first, so that the action can be stored together with the answer
        // the engine really gets.
        const WebNavigationPolicy policy = inner_.decidePolicy(action);
        seen_.navigations.emplace_back(action, policy);
        return policy;
    }
    void webContentProcessDidTerminate() override {
        ++seen_.terminations;
        inner_.webContentProcessDidTerminate();
    }

private:
    WebViewDelegate& inner_;
    Observations& seen_;
};

// Wraps the engine's view for the controller, noting finished scripts, covers and indicator frames
// on the way through. The calls themselves reach the wrapped view with the same arguments, apart
// from the completion, which is wrapped to record the script.
class ObservingWebView final : public WebView {
public:
    ObservingWebView(std::shared_ptr<WebView> inner, Observations& seen) : inner(std::move(inner)), seen_(seen) {}
    void loadHTMLString(const std::string& html) override { inner->loadHTMLString(html); }
    void evaluateJavaScript(const std::string& script, std::function<void()> completion) override {
        // The completion runs later, so it captures a pointer to the observations instead of this
        // wrapper, and does not depend on the wrapper still existing by then.
        Observations* seen = &seen_;
        inner->evaluateJavaScript(script, [seen, script, completion] {
            // Recorded on completion, not on request, so an entry means that the engine has
            // finished with the script. The caller's completion may be empty and is checked before
            // the call.
            seen->completedScripts.push_back(script);
            if (completion) completion();
        });
    }
    void setLoadingCover(const WebViewLoadingCover& cover, double fadeDuration) override {
        seen_.covers.push_back(cover);
        inner->setLoadingCover(cover, fadeDuration);
    }
    void setLoadingIndicatorFrame(std::shared_ptr<const drawing::Image> frame) override {
        // A null frame is passed on but not counted. The test comes before the move, which would
        // leave the pointer empty.
        if (frame) ++seen_.indicatorFrames;
        inner->setLoadingIndicatorFrame(std::move(frame));
    }
    // Public so that a test can evaluate scripts directly on the engine's view. Such scripts do
    // not appear in completedScripts, which keeps that list to what the controller sent.
    std::shared_ptr<WebView> inner;

private:
    Observations& seen_;
};

// Hands the controller wrapped web views with observed delegates, and keeps the latest window and
// view for the tests. The remaining calls go straight to the inner platform, which must outlive
// this object.
class ObservingWindowPlatform final : public WindowPlatform {
public:
    explicit ObservingWindowPlatform(WindowPlatform& inner) : inner_(inner) {}
    std::shared_ptr<PlatformWindow> makeWindow(const WindowConfiguration& configuration) override {
        window = inner_.makeWindow(configuration);
        return window;
    }
    std::shared_ptr<WebView> makeWebView(PlatformWindow& target, const WebViewConfiguration& configuration,
                                         WebViewDelegate& delegate) override {
        // The engine is given a reference to this delegate, so it must exist before the view is
        // made and must not move. Holding it by unique_ptr keeps its address fixed when the vector
        // grows.
        delegates_.push_back(std::make_unique<ObservingDelegate>(delegate, seen));
        view = std::make_shared<ObservingWebView>(inner_.makeWebView(target, configuration, *delegates_.back()), seen);
        return view;
    }
    std::vector<ScreenInfo> screens() const override { return inner_.screens(); }
    std::optional<ScreenInfo> mainScreen() const override { return inner_.mainScreen(); }
    ScreenPoint mouseLocation() const override { return inner_.mouseLocation(); }
    void runSavePanel(const SavePanelOptions& options, PlatformWindow* parent,
                      std::function<void(std::optional<std::filesystem::path>)> completion) override {
        inner_.runSavePanel(options, parent, std::move(completion));
    }
    void revealInFileBrowser(const std::filesystem::path& item) override { inner_.revealInFileBrowser(item); }
    EventMonitorToken addLocalKeyMonitor(LocalEventMonitorHandler handler) override {
        return inner_.addLocalKeyMonitor(std::move(handler));
    }
    void removeLocalKeyMonitor(EventMonitorToken token) override { inner_.removeLocalKeyMonitor(token); }
    std::optional<std::string> prepareWebViews() override { return inner_.prepareWebViews(); }

    // Declared before the view and the delegates, so it is destroyed after them; both hold
    // references to it.
    Observations seen;
    std::shared_ptr<PlatformWindow> window;
    std::shared_ptr<ObservingWebView> view;

private:
    WindowPlatform& inner_;
    std::vector<std::unique_ptr<ObservingDelegate>> delegates_;
};

// The web content processes started below this process.
std::vector<pid_t> webProcesses() {
    // Works in two passes: first the parent and name of each process under /proc are collected,
    // then each matching process is followed up through its parents. That way a web process is
    // also found when other processes stand between it and this one.
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Process folders have purely numeric names; the other entries of /proc are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process can end between the listing and this read, so a failed read just skips it.
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('(');
        // The name stands in parentheses and may itself contain spaces or a closing parenthesis,
        // so the last one ends it. For "42 (a) b) S 7", the name is "a) b", and skipping two
        // characters from that parenthesis leaves "S 7": state S, parent 7.
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        const pid_t pid = std::stoi(name);
        parents[pid] = parent;
        names[pid] = line.substr(open + 1, close - open - 1);
    }
    std::vector<pid_t> found;
    for (const auto& [pid, name] : names) {
        // Linux keeps 15 characters of a process name here, so the 16 of WebKitWebProcess arrive
        // without the last one. Calling rfind with position 0 makes this a prefix test.
        if (name.rfind("WebKitWebProces", 0) != 0) continue;
        // Stops at process 1 or below. A parent that was not collected is looked up as 0, which
        // also ends the walk.
        for (pid_t ancestor = parents[pid]; ancestor > 1; ancestor = parents[ancestor]) {
            if (ancestor == ::getpid()) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

// Builds the platform chain for each test: the module platform, the observing wrapper around it,
// and the pump that lets GLib run from the main queue. Nothing advances unless a test pumps, so
// each wait goes through pumpUntil.
class SettingsWindowDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fixturePresent()) return;
        ModuleWindowPlatform::Options options;
        options.moduleFolders = {kestrova::testing::buildPath(KESTROVA_WINDOW_MODULE_FOLDER)};
        options.console = console_;
        modules_ = std::make_unique<ModuleWindowPlatform>(options);
        windows_ = std::make_unique<ObservingWindowPlatform>(*modules_);
        pump_ = std::make_unique<GLibMainContextPump>(queue_);
        pump_->start();
    }

    void TearDown() override {
        // The controller goes first, while the platform, the queue and the pump it works with
        // still exist.
        if (recorded_.controller) recorded_.controller.reset();
        if (pump_) {
            // Let the engine take its windows down before the pump stops.
            pumpFor(0.1);
            pump_->stop();
        }
    }

    // Runs the application's main queue (and through it GLib) until `condition` holds or `seconds` pass.
    bool pumpUntil(const std::function<bool()>& condition, double seconds = 30.0) {
        // The condition is tested before the deadline, so one that already holds succeeds without
        // running the queue. On a timeout the result is false and the caller decides whether that
        // is a failure.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // An io_context that has been stopped returns from run at once until it is restarted,
            // and each round below ends with a stop.
            context_.restart();
            // Ends the round after about 0.02 seconds, so the condition is looked at some 50 times
            // a second even when no other work arrives. The condition runs between rounds, outside
            // the queue, which lets a condition pump in turn.
            queue_.postAfter(0.02, [this] { queue_.stop(); });
            queue_.run();
        }
        return true;
    }
    void pumpFor(double seconds) {
        // The extra second keeps the deadline behind the awaited moment: for 0.1 seconds the
        // condition holds after 0.1 and the deadline lies at 1.1.
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        (void)pumpUntil([&] { return std::chrono::steady_clock::now() > until; }, seconds + 1);
    }

    VoiceWebSettingsWindowController& openSettings() {
        const char* resources = std::getenv("KESTROVA_RESOURCES_DIR");
        // EXPECT, because the ASSERT macros return without a value and this function returns a
        // reference. The path below falls back to an empty one, so a null pointer is never turned
        // into a path.
        EXPECT_TRUE(resources) << "KESTROVA_RESOURCES_DIR is not set";
        // The second name carries markup on purpose, so that a test can tell whether the page
        // shows it as text or interprets it.
        recorded_.devices = {{"builtin", "Built-in Microphone", true}, {"usb", "Studio <b>Mic</b>", false}};
        // The members are filled by position, so their order must match the declaration of
        // Environment. The two device and permission closures read the fixture when called and
        // therefore see later changes to it.
        VoiceWebSettingsWindowController::Environment environment{
            *windows_,
            queue_,
            context_,
            recorded_.defaults,
            recorded_.environment,
            recorded_.locale,
            console_,
            recorded_.clock,
            [this] { return recorded_.devices; },
            [this] { return recorded_.permissions; },
            [] { return false; },
            [this](const std::string& url) { recorded_.openedURLs.push_back(url); },
            [] {},
            nlohmann::json{{"CFBundleShortVersionString", "1.4.2"}, {"CFBundleVersion", "87"}},
            resources ? std::filesystem::path(resources) : std::filesystem::path(),
            {},
            recorded_.dictionaryFile(),
            recorded_.knowledgeStore,
            recorded_.sampleStore,
        };
        recorded_.controller =
            VoiceWebSettingsWindowController::make(std::move(environment), {}, recorded_.makeClosures());
        EXPECT_EQ(windows_->prepareWebViews(), std::nullopt);
        recorded_.controller->showWindow();
        return *recorded_.controller;
    }

    // Goes by the last cover that was set. Before the first one the answer is false, so a view
    // that was never covered does not pass for one whose cover has been removed.
    bool coverHidden() const {
        return !windows_->seen.covers.empty() && !windows_->seen.covers.back().visible;
    }

    // Looks for a finished script that mentions receiveState. Once true it stays true, also after
    // a reload, so it cannot show that a second page has received its state.
    bool statePushed() const {
        const auto& scripts = windows_->seen.completedScripts;
        return std::any_of(scripts.begin(), scripts.end(),
                           [](const std::string& s) { return s.find("receiveState") != std::string::npos; });
    }

    // Opens the window and waits until the page has said "ready", received its state and the cover is gone.
    void openReadySettings() {
        // A failed ASSERT here returns from this helper alone. Callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE so that the test stops as well.
        openSettings();
        ASSERT_TRUE(pumpUntil([&] { return windows_->seen.count("ready") >= 1; }))
            << "the page never said ready; console: " << ::testing::PrintToString(console_->outputLines());
        ASSERT_TRUE(pumpUntil([&] { return statePushed() && coverHidden(); }));
    }

    // Evaluates `expression` in the page and returns what the page posts back through the bridge.
    nlohmann::json probe(const std::string& expression) {
        // Taken before the script is sent, so the wait ends with a new answer and not with one
        // left from an earlier probe.
        const std::size_t before = windows_->seen.count("probe");
        windows_->view->inner->evaluateJavaScript(
            "window.webkit.messageHandlers.settings.postMessage({type: 'probe', value: (" + expression + ")});", {});
        EXPECT_TRUE(pumpUntil([&] { return windows_->seen.count("probe") > before; }));
        // Searched from the newest message back, because earlier probes remain in the list. If
        // none is found, the wait has already failed the test and null is returned.
        for (auto it = windows_->seen.messages.rbegin(); it != windows_->seen.messages.rend(); ++it) {
            if (it->is_object() && it->value("type", "") == "probe") return (*it)["value"];
        }
        return nullptr;
    }

    std::shared_ptr<CapturingConsole> console_ = std::make_shared<CapturingConsole>();
    // The order of declaration matters: the queue refers to the context, the wrapper to the module
    // platform and the pump to the queue. Members are destroyed in reverse, so each goes before
    // what it refers to.
    boost::asio::io_context context_;
    AsioMainQueue queue_{context_};
    std::unique_ptr<ModuleWindowPlatform> modules_;
    std::unique_ptr<ObservingWindowPlatform> windows_;
    std::unique_ptr<GLibMainContextPump> pump_;
    testing::SettingsFixture recorded_;
};

TEST_F(SettingsWindowDesktopTest, ShowsThePageRendersPushedStateAndHidesTheCoverOnReady) {
    REQUIRE_DESKTOP();
    ASSERT_NO_FATAL_FAILURE(openReadySettings());
    EXPECT_TRUE(modules_->isModuleLoaded());
    EXPECT_TRUE(windows_->window->isVisible());
    // The cover was up while the page loaded.
    ASSERT_FALSE(windows_->seen.covers.empty());
    // The first cover recorded is the one from before the page was ready; openReadySettings has
    // already waited for the last one to be hidden.
    EXPECT_TRUE(windows_->seen.covers.front().visible);
    EXPECT_EQ(windows_->seen.covers.front().alpha, 1);

    const nlohmann::json page = probe(
        "{version: document.getElementById('version').textContent,"
        " devices: Array.from(document.querySelectorAll('#microphone option'), (o) => o.textContent)}");
    EXPECT_NE(page["version"].get<std::string>().find("1.4.2"), std::string::npos) << page.dump();
    // The names came through evaluation and are shown as text.
    const auto devices = page["devices"].dump();
    EXPECT_NE(devices.find("Built-in Microphone"), std::string::npos) << devices;
    // Had the page inserted the name as HTML, the tags would have been parsed and textContent
    // would not contain them.
    EXPECT_NE(devices.find("Studio <b>Mic</b>"), std::string::npos) << devices;
    // The page's only load was its own.
    ASSERT_FALSE(windows_->seen.navigations.empty());
    EXPECT_TRUE(windows_->seen.navigations.front().first.isRequestedByApplication);
    EXPECT_EQ(windows_->seen.navigations.front().second, WebNavigationPolicy::allow);
}

TEST_F(SettingsWindowDesktopTest, APageActionReachesTheControllerAndNestedFramesHaveNoBridge) {
    REQUIRE_DESKTOP();
    ASSERT_NO_FATAL_FAILURE(openReadySettings());
    windows_->view->inner->evaluateJavaScript(
        "document.querySelector('#permissions [data-permission=\"screenRecording\"] button').click();", {});
    // A reference, so the condition sees calls that are added while the queue runs.
    const auto& calls = recorded_.calls;
    EXPECT_TRUE(pumpUntil([&] { return std::find(calls.begin(), calls.end(), "request:screenRecording") != calls.end(); }))
        << ::testing::PrintToString(calls);
    // A frame inside the page finds no way to the application.
    const nlohmann::json frame = probe(
        "(() => { const f = document.createElement('iframe'); document.body.appendChild(f);"
        " const answer = typeof f.contentWindow.webkit; f.remove(); return answer; })()");
    // The probe posts the result of typeof, so the expected value is the string "undefined" and
    // not a null. The script removes its frame again before it answers.
    EXPECT_EQ(frame, "undefined");
}

TEST_F(SettingsWindowDesktopTest, ANavigationAwayIsRefusedAndHandedToTheOpener) {
    REQUIRE_DESKTOP();
    ASSERT_NO_FATAL_FAILURE(openReadySettings());
    // A loopback address on a port the engine does not block; the refusal comes before any connection.
    const std::string away = "https://127.0.0.1:47/help";
    // Set by a script inside the page, so the engine reports it as the page's own navigation,
    // unlike the initial load.
    windows_->view->inner->evaluateJavaScript("window.location.href = '" + away + "';", {});
    EXPECT_TRUE(pumpUntil([&] { return !recorded_.openedURLs.empty(); }));
    // Compares the whole list, so a second hand-over of the address by this point would fail too.
    EXPECT_EQ(recorded_.openedURLs, std::vector<std::string>{away});
    const auto& last = windows_->seen.navigations.back();
    EXPECT_EQ(last.first.url, away);
    EXPECT_FALSE(last.first.isRequestedByApplication);
    EXPECT_EQ(last.second, WebNavigationPolicy::cancel);
    // The page stayed.
    EXPECT_EQ(probe("typeof window.KestrovaSettings.receiveState"), "function");
}

TEST_F(SettingsWindowDesktopTest, AKilledWebProcessCoversAndReloadsThePage) {
    REQUIRE_DESKTOP();
    ASSERT_NO_FATAL_FAILURE(openReadySettings());
    const std::vector<pid_t> processes = webProcesses();
    ASSERT_FALSE(processes.empty()) << "no web content process below this one";
    // Marks where the covers of the first page end; the search after the kill starts at this
    // index, so the initial cover cannot satisfy it.
    const std::size_t coversBefore = windows_->seen.covers.size();
    for (const pid_t pid : processes) ::kill(pid, SIGKILL);

    // The first "ready" came from openReadySettings, so a count of two means that the reloaded
    // page has started and reported itself.
    ASSERT_TRUE(pumpUntil([&] { return windows_->seen.terminations >= 1 && windows_->seen.count("ready") >= 2; }))
        << ::testing::PrintToString(console_->outputLines());
    // The cover came back over the blank view (a fade still pending from the first page may come first) and went
    // again once the new page was ready.
    const auto& covers = windows_->seen.covers;
    EXPECT_TRUE(std::any_of(covers.begin() + static_cast<std::ptrdiff_t>(coversBefore), covers.end(),
                            [](const WebViewLoadingCover& cover) { return cover.visible && cover.alpha == 1; }));
    // Waits instead of checking at once, since the new page's "ready" can be seen before its cover
    // has been hidden.
    EXPECT_TRUE(pumpUntil([&] { return coverHidden(); }));
    EXPECT_EQ(probe("typeof window.KestrovaSettings.receiveState"), "function");
}

// What a screen reader reads of this process: one line per element, "<depth> <role>\t<name>[\ttext=<text>]", read
// by a separate process through the registry while this one keeps answering on its main loop.
std::string accessibleTree(const std::function<std::string(const std::string&)>& runWhilePumping) {
    // Without the source folder the script cannot be located and the tree is empty, so the search
    // for the window in it fails.
    const char* source = std::getenv("KESTROVA_SOURCE_DIR");
    if (!source) return "";
    // The process id tells the script which application to read. The limit of 60 seconds lies
    // below the 90 that the caller pumps for, so a reader that hangs is ended before that wait
    // runs out.
    return runWhilePumping("timeout 60 /usr/bin/python3 " + std::string(source) +
                           "/Tests/KestrovaHost/SettingsWindowDesktop/accessible_tree.py " +
                           std::to_string(::getpid()));
}

TEST_F(SettingsWindowDesktopTest, AScreenReaderFindsTheSettingsWindowAndReadsItsPage) {
    REQUIRE_DESKTOP();
    ASSERT_NO_FATAL_FAILURE(openReadySettings());
    // Started by the engine after GTK: it must not have been told to keep its accessibility off either.
    for (const pid_t pid : webProcesses()) {
        std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        // The environment is one block of entries separated by null bytes, so it is read whole in
        // binary mode, not line by line. The extra parentheses keep this from being parsed as a
        // function declaration.
        const std::string entries((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
        EXPECT_EQ(entries.find(std::string("NO_AT_BRIDGE=", 13)), std::string::npos) << "web process " << pid;
    }
    EXPECT_EQ(std::getenv("NO_AT_BRIDGE"), nullptr);

    const auto run = [this](const std::string& command) {
        // The command blocks on its pipe, so it runs on another thread while this one pumps.
        // Reading here would leave the main loop unable to answer the very process being waited
        // for. The async policy matters: a deferred task would never report ready to the wait
        // below.
        auto answer = std::async(std::launch::async, [command] {
            std::string text;
            // Error output is merged in, so a failure of the script shows up in the text printed
            // when the assertion fails.
            if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
                char chunk[4096];
                while (std::size_t read = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, read);
                ::pclose(pipe);
            }
            return text;
        });
        pumpUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 90);
        return answer.get();
    };
    const std::string title = windows_->window->title();
    std::string tree;
    // The page's own headings, from the web content process, under our window.
    ASSERT_TRUE(pumpUntil(
        [&] {
            // Each attempt runs the reader anew, because the page's elements may appear in the
            // tree later than the window does. The last tree is kept outside the condition for the
            // failure message.
            tree = accessibleTree(run);
            return tree.find("frame\t" + title) != std::string::npos &&
                   tree.find("heading\t输入") != std::string::npos && tree.find("权限") != std::string::npos;
        },
        120))
        << tree;
}

// The web engine's threads stay to the end of the process, and the leak checker's thread stopper crashes on them
// at exit: once the tests have run, the program ends with their result without the exit-time check.
class EndWithoutExitChecks final : public ::testing::EmptyTestEventListener {
    // The streams are flushed by hand because _Exit does not do it; it also skips destructors and
    // exit handlers. Skipped tests do not count as failures, so a run without the fixture still
    // ends with 0.
    void OnTestProgramEnd(const ::testing::UnitTest& unitTest) override {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(unitTest.Passed() ? 0 : 1);
    }
};

// Initialising this constant registers the listener before main runs, so no main of its own is
// needed. The listener list takes ownership of the object. The value itself is not read, hence the
// attribute.
[[maybe_unused]] const bool endWithoutExitChecks = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new EndWithoutExitChecks);
    return true;
}();

} // namespace
} // namespace kestrova
