// The updater over the installed package's facility, end to end: a user-initiated check against a loopback HTTPS
// feed (its certificate trusted through SSL_CERT_FILE), the checking panel and alerts of the real user driver, the
// found window, the download and its verification, and the hand-off to a stand-in PackageKit on a private bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocaleStore.h"
#include "KestrovaHost/Session/KestrovaUpdater.h"
#include "KestrovaPlatform/Application/SimulatedApplicationPlatform.h"
#include "KestrovaPlatform/Network/CurlHTTPClient.h"
#include "KestrovaPlatform/SoftwareUpdate/PackageUpdateFacility.h"
#include "KestrovaPlatform/SoftwareUpdate/UpdateFeed.h"
#include "Support/FakePackageKit.h"
#include "Support/LoopbackHTTPServer.h"
#include "Support/TemporaryDirectory.h"
#include "Support/UpdateSigningKey.h"

namespace kestrova {
namespace {

using testing::FakePackageKit;
using testing::ScriptedResponse;

// 24 header characters and 200,000 filler bytes, 200,024 in all. The good feed signs and measures
// this same string, and the saved file is compared with it byte for byte.
const std::string package = std::string("!<arch>\ndebian-binary   ") + std::string(200000, 'p');

// Builds a feed with a single item. Length and signature are arguments of their own, so a case can
// announce values that disagree with the bytes served. The arguments go into the XML unescaped, so
// they must not contain markup characters.
std::string feedWith(const std::string& version, std::uint64_t length, const std::string& signature,
                     const std::string& baseURL) {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:u=\"https://kestrova.app/xml-namespaces/update\">"
           "<channel><item><title>Kestrova " + version + "</title><u:version>" + version + "</u:version>"
           "<description>Faster start.</description><enclosure url=\"" + baseURL + "/kestrova.deb\" length=\"" +
           std::to_string(length) + "\" type=\"" + UpdateFeed::packageType + "\" u:edSignature=\"" + signature +
           "\"/></item></channel></rss>";
}

// SSL_CERT_FILE names the loopback server's certificate for the fixture's life.
class TrustedCertificate {
public:
    TrustedCertificate(const std::filesystem::path& file, const std::string& pem) {
        // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
        // closed before the variable names it.
        std::ofstream(file) << pem;
        // Copied into a string because a later setenv may invalidate the pointer that getenv
        // returned.
        if (const char* value = std::getenv("SSL_CERT_FILE")) previous_ = value;
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    }
    // Restoring keeps the setting from leaking into later tests in the same process, whose
    // certificate file would be gone with its temporary folder.
    ~TrustedCertificate() {
        if (previous_) ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
        else ::unsetenv("SSL_CERT_FILE");
    }

private:
    // Empty when the variable was unset before, which the destructor must tell apart from a
    // variable set to an empty value.
    std::optional<std::string> previous_;
};

struct UpdateFlow {
    // Without a publicKey argument the facility gets the fixture's own key, the one that goodFeed
    // signs with. A caller that wants an unusable key must therefore pass a text that is not
    // empty.
    explicit UpdateFlow(FakePackageKit::Mode mode, std::string publicKey = {})
        : packageKit(mode), certificate(folder / "authority.pem", server.certificatePEM()) {
        // Saved before the updater is built over these defaults, because the tests compare alert
        // and button titles as English text.
        VoiceInterfaceLocaleStore::save(VoiceInterfaceLanguage::english, *defaults);
        // The running version 0.1.0 is what feeds are compared against: 0.2.0 is newer, 0.1.0 is
        // not. The 5 s limit on installer calls stays well under the 30 s of runUntil.
        facility = std::make_shared<PackageUpdateFacility>(PackageUpdateFacility::Options{
            .mainQueue = queue,
            .http = std::make_shared<CurlHTTPClient>(),
            .windows = windows,
            .installer = std::make_shared<PackageKitInstaller>(
                PackageKitInstaller::Options{.busAddress = packageKit.address(), .callTimeoutMilliseconds = 5000}),
            .runningVersion = "0.1.0",
            .publicKeyText = publicKey.empty() ? key.publicKeyText() : publicKey,
            .downloadFolder = folder / "Updates",
            .relaunch = nullptr,
        });
        // The feed address comes in through the environment entry, since the JSON object handed
        // over last is empty. The server member is already running here, so its base URL is known.
        updater = std::make_unique<KestrovaUpdater>(
            Environment{{KestrovaUpdater::feedURLEnvironmentKey, server.baseURL() + "/feed.xml"}},
            KestrovaUpdater::Platform{desktop, desktop, desktop, facility, defaults,
                                      [] { return nlohmann::json::object(); }});
        // Feeds are set up after this call. The cancel test counts on the start itself fetching
        // nothing: it expects exactly two requests for its two checks.
        updater->start();
    }

    // A download without a body gets the good package. A response that sets nothing but
    // truncateBodyAt therefore still has the full package to cut.
    void serve(std::string feed, ScriptedResponse download = {}) {
        download.body = download.body.empty() ? package : download.body;
        // Feed and download are captured by copy because the handler outlives this call.
        server.setHandler([feed, download](const testing::RecordedRequest& request) {
            if (request.target == "/feed.xml") return ScriptedResponse{200, {{"Content-Type", "application/rss+xml"}}, feed};
            if (request.target == "/kestrova.deb") return download;
            return ScriptedResponse{404, {}, ""};
        });
    }

    std::string goodFeed(const std::string& version = "0.2.0") {
        return feedWith(version, package.size(), key.sign(package), server.baseURL());
    }

    // Runs the main queue until `done` holds (up to 30 s of real time: the exchanges run on their own threads).
    template <typename Predicate>
    bool runUntil(Predicate done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            // Worker threads hand their results to this queue, so it is run before each look at
            // the predicate, and on the test's own thread.
            queue.runUntilIdle();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Returns at the first window or alert. Null means an alert or a timeout, so callers look at
    // alertsShown to tell which. Neither list is cleared here: a second call on one fixture waits
    // for a new result only if the earlier check showed neither.
    std::shared_ptr<SimulatedUpdateFoundWindowPresenter::Window> checkAndFind() {
        updater->checkForUpdates();
        if (!runUntil([&] { return !windows->windows.empty() || !desktop.alertsShown().empty(); })) return nullptr;
        return windows->windows.empty() ? nullptr : windows->windows.back();
    }

    // A folder that was never created counts as holding no package. Otherwise its direct entries
    // are searched for the .deb extension.
    bool downloadsFolderHoldsNoPackage() const {
        std::error_code error;
        if (!std::filesystem::exists(folder / "Updates", error)) return true;
        for (const auto& entry : std::filesystem::directory_iterator(folder / "Updates")) {
            if (entry.path().extension() == ".deb") return false;
        }
        return true;
    }

    // Declaration order matters. The certificate is initialised from the folder and the server, so
    // both come before it, and its destructor resets the variable while both still exist. The
    // updater is last, so it is destroyed first, while the facility, desktop and queue it was
    // built over are still there.
    testing::TemporaryDirectory folder;
    testing::LoopbackHTTPServer server{/*tls=*/true};
    FakePackageKit packageKit;
    TrustedCertificate certificate;
    testing::UpdateSigningKey key;
    ManualMainQueue queue;
    SimulatedApplicationPlatform desktop;
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<SimulatedUpdateFoundWindowPresenter> windows = std::make_shared<SimulatedUpdateFoundWindowPresenter>();
    std::shared_ptr<PackageUpdateFacility> facility;
    std::unique_ptr<KestrovaUpdater> updater;
};

TEST(SoftwareUpdateFlow, ACheckEndsUpToDateOrWithTheGenericErrorAlert) {
    struct Case {
        const char* name;
        std::function<void(UpdateFlow&)> serve;
        const char* alert;
    };
    // A feed offering 0.1.0 equals the running version and so counts as up to date. The other
    // three cases share one generic alert, whatever went wrong.
    const Case cases[] = {
        {"only older or equal releases", [](UpdateFlow& flow) { flow.serve(flow.goodFeed("0.1.0")); },
         "You're up to date"},
        {"the feed answers 500",
         [](UpdateFlow& flow) { flow.server.setDefaultResponse(ScriptedResponse{500, {}, "down"}); },
         "Unable to Check for Updates"},
        {"the feed is not XML", [](UpdateFlow& flow) { flow.serve("<rss><channel>"); }, "Unable to Check for Updates"},
        {"the feed is too large",
         [](UpdateFlow& flow) { flow.serve(std::string(UpdateFeed::maximumSize + 10, ' ')); },
         "Unable to Check for Updates"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateFlow flow(FakePackageKit::Mode::succeed);
        ASSERT_TRUE(flow.updater->isStarted()) << flow.updater->configurationError().value_or("");
        c.serve(flow);
        // Null would also come from a timeout; the single alert checked below shows that the check
        // really ended.
        EXPECT_EQ(flow.checkAndFind(), nullptr);
        ASSERT_EQ(flow.desktop.panelsShown().size(), 1u);
        EXPECT_FALSE(flow.desktop.panelsShown()[0]->isVisible()) << "the outcome closes the checking panel";
        ASSERT_EQ(flow.desktop.alertsShown().size(), 1u);
        EXPECT_EQ(flow.desktop.alertsShown()[0].messageText, c.alert);
    }
}

TEST(SoftwareUpdateFlow, ANewerReleaseShowsTheFoundWindowAndAGoodPackageGoesToPackageKit) {
    UpdateFlow flow(FakePackageKit::Mode::succeed);
    ASSERT_TRUE(flow.packageKit.isReady());
    flow.serve(flow.goodFeed("0.2.0") );
    const auto window = flow.checkAndFind();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(flow.desktop.alertsShown().empty());
    EXPECT_NE(window->content.heading.find("0.2.0"), std::string::npos);
    EXPECT_EQ(window->content.releaseNotes, "Faster start.");
    EXPECT_EQ(window->content.installTitle, "Install");
    EXPECT_EQ(window->content.laterTitle, "Later");

    window->content.onInstall();
    // A refused package closes the window, so waiting for either outcome ends at once on failure
    // instead of after 30 s.
    ASSERT_TRUE(flow.runUntil([&] { return !window->outcomeMessage.empty() || !window->isVisible(); }));
    EXPECT_TRUE(flow.desktop.alertsShown().empty());
    EXPECT_NE(window->outcomeMessage.find("is installed"), std::string::npos) << window->outcomeMessage;
    ASSERT_FALSE(window->progressFractions.empty());
    EXPECT_EQ(window->progressFractions.back(), 1.0);
    // The saved name is made from the version, not from the enclosure's address, which ends in
    // kestrova.deb.
    const std::filesystem::path saved = flow.folder / "Updates" / "kestrova_0.2.0.deb";
    // Exactly one install call, carrying exactly this one path.
    EXPECT_EQ(flow.packageKit.installedFiles(), std::vector<std::vector<std::string>>{{saved.string()}});
    std::ifstream in(saved, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), package);
}

TEST(SoftwareUpdateFlow, ABadDownloadIsRefusedDeletedAndReported) {
    struct Case {
        const char* name;
        std::function<std::string(UpdateFlow&)> feed;
        ScriptedResponse download;
    };
    // The body stays empty so that serve fills in the package; the server then stops after 100,012
    // of its 200,024 bytes.
    ScriptedResponse cut;
    cut.truncateBodyAt = package.size() / 2;
    // 200,029 bytes arrive where the feed announces 200,024.
    ScriptedResponse longer;
    longer.body = package + "extra";
    const Case cases[] = {
        {"wrong signature",
         [](UpdateFlow& flow) {
             // The length is right and the signature is genuine but covers one more byte, so
             // nothing except the signature check can refuse this package.
             return feedWith("0.2.0", package.size(), flow.key.sign(package + "x"), flow.server.baseURL());
         },
         {}},
        {"shorter than the enclosure says",
         [](UpdateFlow& flow) {
             // The signature fits the bytes served; the feed announces 200,034 of them and 200,024
             // arrive.
             return feedWith("0.2.0", package.size() + 10, flow.key.sign(package), flow.server.baseURL());
         },
         {}},
        {"longer than the enclosure says", [](UpdateFlow& flow) { return flow.goodFeed(); }, longer},
        {"cut off by the server", [](UpdateFlow& flow) { return flow.goodFeed(); }, cut},
        {"not found", [](UpdateFlow& flow) { return flow.goodFeed(); }, ScriptedResponse{404, {}, "gone"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateFlow flow(FakePackageKit::Mode::succeed);
        flow.serve(c.feed(flow), c.download);
        const auto window = flow.checkAndFind();
        // The window appears in every case because the feed itself reads well; the trouble starts
        // with the download after Install.
        ASSERT_NE(window, nullptr);
        window->content.onInstall();
        ASSERT_TRUE(flow.runUntil([&] { return !flow.desktop.alertsShown().empty(); }));
        EXPECT_EQ(flow.desktop.alertsShown().back().messageText, "Unable to Check for Updates");
        EXPECT_FALSE(window->isVisible());
        EXPECT_TRUE(flow.downloadsFolderHoldsNoPackage());
        EXPECT_TRUE(flow.packageKit.installedFiles().empty());
    }
}

TEST(SoftwareUpdateFlow, WithoutPackageKitTheWindowSaysWhereTheVerifiedPackageIsAndHowToInstallIt) {
    UpdateFlow flow(FakePackageKit::Mode::absent);
    flow.serve(flow.goodFeed());
    const auto window = flow.checkAndFind();
    ASSERT_NE(window, nullptr);
    window->content.onInstall();
    ASSERT_TRUE(flow.runUntil([&] { return !window->outcomeMessage.empty(); }));
    const std::string saved = (flow.folder / "Updates" / "kestrova_0.2.0.deb").string();
    EXPECT_NE(window->outcomeMessage.find(saved), std::string::npos) << window->outcomeMessage;
    EXPECT_NE(window->outcomeMessage.find("sudo apt install " + saved), std::string::npos) << window->outcomeMessage;
    // Unlike a refused download, the verified package stays on disk, because the command in the
    // message points at it.
    EXPECT_TRUE(std::filesystem::exists(saved));
    EXPECT_TRUE(flow.desktop.alertsShown().empty());
}

TEST(SoftwareUpdateFlow, CancelInTheCheckingPanelEndsTheCheckOnceAndSilently) {
    UpdateFlow flow(FakePackageKit::Mode::succeed);
    // The held feed offers a newer version, so a cancelled check that still used the answer would
    // show a window.
    flow.server.enqueue(ScriptedResponse::held(ScriptedResponse{200, {}, flow.goodFeed()}));
    flow.updater->checkForUpdates();
    // The cancel has to hit an exchange already under way, so the press waits until the server has
    // the request.
    ASSERT_TRUE(flow.server.waitForRequests(1));
    ASSERT_EQ(flow.desktop.panelsShown().size(), 1u);
    const auto panel = flow.desktop.panelsShown()[0];
    panel->pressButton();
    // The second press checks that an ended check is not ended again.
    panel->pressButton();
    EXPECT_FALSE(panel->isVisible());
    flow.server.releaseHeldResponses();
    // There is no event to wait for when nothing should happen, so the late answer gets 300 ms of
    // real time to arrive before the queue is run.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flow.queue.runUntilIdle();
    EXPECT_TRUE(flow.desktop.alertsShown().empty());
    EXPECT_TRUE(flow.windows->windows.empty());

    // The next check runs afresh.
    flow.serve(flow.goodFeed());
    EXPECT_NE(flow.checkAndFind(), nullptr);
    EXPECT_EQ(flow.server.requestCount(), 2u);
}

TEST(SoftwareUpdateFlow, WithoutTheKeyToVerifyWithUpdatesStayOff) {
    UpdateFlow flow(FakePackageKit::Mode::absent, "\n");
    EXPECT_FALSE(flow.updater->isStarted());
    EXPECT_TRUE(flow.updater->configurationError().has_value());
}

TEST(SoftwareUpdateFlow, TheInstalledFeedURLFileIsTheInfoEntry) {
    testing::TemporaryDirectory resources;
    const nlohmann::json info{{"CFBundleShortVersionString", "0.1.0"}};
    // Without the file the entry is left out, not added empty.
    EXPECT_FALSE(KestrovaUpdater::withInstalledFeedURL(info, resources.path()).contains(KestrovaUpdater::feedURLInfoKey));
    std::ofstream(resources / KestrovaUpdater::feedURLFileName) << "https://u.example.com/feed.xml\n";
    const nlohmann::json merged = KestrovaUpdater::withInstalledFeedURL(info, resources.path());
    // The file's text is taken over as it stands, trailing newline included.
    EXPECT_EQ(merged[KestrovaUpdater::feedURLInfoKey], "https://u.example.com/feed.xml\n");
    EXPECT_EQ(merged["CFBundleShortVersionString"], "0.1.0");
}

} // namespace
} // namespace kestrova
