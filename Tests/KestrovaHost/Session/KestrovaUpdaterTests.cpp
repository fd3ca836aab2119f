/*
 * Checks which feed URL the updater accepts, that it starts at most once, and what it shows during
 * and after a check. UpdaterFixture joins a KestrovaUpdater to a simulated desktop, in-memory
 * defaults and a scripted facility. Starting the updater makes the facility build its own Updater,
 * whose start questions the delegate and then either throws or publishes the user driver through
 * the facility. The last test calls that driver directly, in the role of the update library, and
 * reads the panels and alerts the desktop recorded. The fixture has to outlive the updater made
 * from it, because the updater's info reader points back into it.
 */
#include "KestrovaHost/Session/KestrovaUpdater.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocaleStore.h"
#include "KestrovaPlatform/Application/SimulatedApplicationPlatform.h"

namespace kestrova {
namespace {

// A facility whose start succeeds or fails as scripted, and which records what the updater asks of it.
class ScriptedFacility final : public SoftwareUpdateFacility {
public:
    // Holds plain references, so the facility, driver and delegate must outlive it. Its counts go
    // to the facility, where a test can still read them while the updater owns this object.
    class Updater final : public SoftwareUpdater {
    public:
        Updater(ScriptedFacility& facility, SoftwareUpdateUserDriver& driver, SoftwareUpdaterDelegate& delegate)
            : facility_(facility), driver_(driver), delegate_(delegate) {}
        void start() override {
            // Counting and questioning the delegate come before the possible throw, so a failed
            // start is still counted. The driver is published only after it, and stays null when
            // the start fails.
            ++facility_.starts;
            facility_.feedSeenAtStart = delegate_.feedURLString();
            facility_.promptAnswer = delegate_.shouldPromptForPermissionToCheckForUpdates();
            if (facility_.startError) {
                throw SoftwareUpdateError(*facility_.startError);
            }
            facility_.driver = &driver_;
        }
        void checkForUpdates() override { ++facility_.checks; }

    private:
        ScriptedFacility& facility_;
        SoftwareUpdateUserDriver& driver_;
        SoftwareUpdaterDelegate& delegate_;
    };

    std::unique_ptr<SoftwareUpdater> makeUpdater(SoftwareUpdateUserDriver& driver,
                                                 SoftwareUpdaterDelegate& delegate) override {
        return std::make_unique<Updater>(*this, driver, delegate);
    }
    // Keeps only the version; the reply callback is dropped, so the update is neither accepted nor
    // declined.
    void showStandardUpdateFound(const SoftwareUpdateItem& item, std::function<void(bool)>) override {
        standardFound.push_back(item.displayVersion);
    }

    // Empty means that starting succeeds. Otherwise the text is thrown and is expected back from
    // configurationError.
    std::optional<std::string> startError;
    int starts = 0;
    int checks = 0;
    std::optional<std::string> feedSeenAtStart;
    // Starts as true, so a later false can only have come from the delegate's answer.
    bool promptAnswer = true;
    // Not owned; points to the driver of the last updater that started.
    SoftwareUpdateUserDriver* driver = nullptr;
    std::vector<std::string> standardFound;
};

struct UpdaterFixture {
    SimulatedApplicationPlatform desktop;
    std::shared_ptr<ScriptedFacility> facility = std::make_shared<ScriptedFacility>();
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    nlohmann::json info = nlohmann::json::object();

    KestrovaUpdater make(Environment environment) {
        // The info reader returns the fixture's current value at each call, so the fixture must
        // stay in place while the updater is in use.
        return KestrovaUpdater(std::move(environment),
                               KestrovaUpdater::Platform{desktop, desktop, desktop, facility, defaults,
                                                         [this] { return info; }});
    }
};

TEST(KestrovaUpdaterTest, FeedURLIsHTTPSOrLoopbackHTTPFromTheEnvironmentElseTheInfoFile) {
    struct Case {
        std::string name;
        std::optional<std::string> environmentValue;
        nlohmann::json infoValue;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"https from the environment", "https://updates.example.com/feed.xml", nullptr,
         "https://updates.example.com/feed.xml"},
        {"trimmed, scheme in capitals", "  HTTPS://updates.example.com/feed.xml\n", nullptr,
         "HTTPS://updates.example.com/feed.xml"},
        {"http to 127.0.0.1 with a port and path", "http://127.0.0.1:8123/appcast.xml", nullptr,
         "http://127.0.0.1:8123/appcast.xml"},
        {"http to localhost by name", "http://localhost:8123/appcast.xml", nullptr, std::nullopt},
        {"http elsewhere", "http://updates.example.com/feed.xml", nullptr, std::nullopt},
        {"other scheme", "ftp://updates.example.com/feed.xml", nullptr, std::nullopt},
        {"no scheme", "updates.example.com/feed.xml", nullptr, std::nullopt},
        {"empty environment value hides a valid info entry", "", "https://updates.example.com/feed.xml",
         std::nullopt},
        {"blank environment value", " \t", "https://updates.example.com/feed.xml", std::nullopt},
        {"info entry when the environment names none", std::nullopt, "https://updates.example.com/a.xml",
         "https://updates.example.com/a.xml"},
        {"info entry that is not text", std::nullopt, 42, std::nullopt},
        {"neither", std::nullopt, nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        UpdaterFixture fixture;
        // A JSON null in the table means that the info file has no entry at all, so the key is
        // left out instead of being stored as null.
        if (!c.infoValue.is_null()) {
            fixture.info[KestrovaUpdater::feedURLInfoKey] = c.infoValue;
        }
        Environment environment{{"HOME", "/tmp"}};
        if (c.environmentValue) {
            environment[KestrovaUpdater::feedURLEnvironmentKey] = *c.environmentValue;
        }
        EXPECT_EQ(fixture.make(environment).resolvedFeedURLString(), c.expected) << c.name;
    }
}

TEST(KestrovaUpdaterTest, StartsOnceOnlyWhenConfiguredAndRecordsAFailure) {
    UpdaterFixture notConfigured;
    // With an empty environment and an empty info object there is no feed. That is not a failure:
    // the facility is never asked to start and no error is recorded.
    KestrovaUpdater idle = notConfigured.make({});
    idle.start();
    EXPECT_EQ(notConfigured.facility->starts, 0);
    EXPECT_FALSE(idle.isStarted());
    EXPECT_FALSE(idle.configurationError());

    UpdaterFixture failing;
    failing.facility->startError = "The updater could not be started.";
    KestrovaUpdater failed = failing.make({{KestrovaUpdater::feedURLEnvironmentKey, "https://u.example.com/f"}});
    failed.start();
    // The second call has to find the recorded error and return, which leaves the facility's count
    // at 1.
    failed.start();
    EXPECT_EQ(failing.facility->starts, 1) << "a recorded failure is not retried";
    EXPECT_EQ(failed.configurationError(), "The updater could not be started.");
    EXPECT_FALSE(failed.isStarted());
    EXPECT_EQ(failed.userDriver(), nullptr);
    // A check after a failed start must not reach the facility, and nothing is shown for it
    // either.
    failed.checkForUpdates();
    EXPECT_EQ(failing.facility->checks, 0);
    EXPECT_TRUE(failing.desktop.alertsShown().empty()) << "a start failure is never shown by itself";

    UpdaterFixture working;
    KestrovaUpdater running = working.make({{KestrovaUpdater::feedURLEnvironmentKey, "https://u.example.com/f"}});
    running.start();
    // A repeated start after a success is ignored as well, so the count is 1 here for a different
    // reason than above.
    running.start();
    EXPECT_EQ(working.facility->starts, 1);
    EXPECT_TRUE(running.isStarted());
    EXPECT_EQ(working.facility->feedSeenAtStart, "https://u.example.com/f");
    EXPECT_FALSE(working.facility->promptAnswer) << "the user is never asked about automatic checks";
    running.checkForUpdates();
    EXPECT_EQ(working.facility->checks, 1);
}

TEST(KestrovaUpdaterTest, ThePlatformFacilityFailsToStartSoUpdatesStayOff) {
    SimulatedApplicationPlatform desktop;
    // Uses the platform's real facility in place of the scripted one, so the failure and its text
    // come from the platform itself.
    KestrovaUpdater updater({{KestrovaUpdater::feedURLEnvironmentKey, "https://u.example.com/f"}},
                            KestrovaUpdater::Platform{desktop, desktop, desktop, platformSoftwareUpdateFacility(),
                                                      std::make_shared<InMemoryUserDefaults>(),
                                                      [] { return nlohmann::json::object(); }});
    updater.start();
    EXPECT_FALSE(updater.isStarted());
    // Has to hold before the optional is read on the next line.
    ASSERT_TRUE(updater.configurationError());
    EXPECT_FALSE(updater.configurationError()->empty());
}

TEST(KestrovaUpdaterTest, CheckingPanelCancelsOnceAndOutcomesUseTheInterfaceLanguage) {
    for (const VoiceInterfaceLanguage language : {VoiceInterfaceLanguage::english, VoiceInterfaceLanguage::simplifiedChinese}) {
        UpdaterFixture fixture;
        // Saved before any panel or alert is shown, so their texts follow this language and not
        // the default one.
        VoiceInterfaceLocaleStore::save(language, *fixture.defaults);
        KestrovaUpdater updater = fixture.make({{KestrovaUpdater::feedURLEnvironmentKey, "https://u.example.com/f"}});
        updater.start();
        // The driver exists only after a successful start, so a null here has to end the test
        // before it is used.
        ASSERT_NE(fixture.facility->driver, nullptr);
        SoftwareUpdateUserDriver& driver = *fixture.facility->driver;
        const bool english = language == VoiceInterfaceLanguage::english;

        int cancellations = 0;
        driver.showUserInitiatedUpdateCheck([&] { ++cancellations; });
        ASSERT_EQ(fixture.desktop.panelsShown().size(), 1u);
        const auto panel = fixture.desktop.panelsShown().back();
        EXPECT_EQ(panel->content().title, english ? "Software Update" : "软件更新");
        EXPECT_EQ(panel->content().label, english ? "Checking for updates…" : "正在检查更新…");
        EXPECT_EQ(panel->content().buttonTitle, english ? "Cancel" : "取消");
        EXPECT_TRUE(panel->content().showsIndeterminateProgress);
        EXPECT_EQ(panel->content().width, 360);
        EXPECT_EQ(panel->content().height, 118);
        panel->pressButton();
        // The first press hides the panel and uses up the cancellation; the second finds none
        // left, so the count stays at 1.
        panel->pressButton();
        EXPECT_EQ(cancellations, 1);
        EXPECT_FALSE(panel->isVisible());

        int acknowledgements = 0;
        // The library's own message is not what the user sees: the alert's texts below are the
        // updater's, in the chosen language.
        driver.showUpdateNotFound("ignored", [&] { ++acknowledgements; });
        EXPECT_EQ(cancellations, 1) << "a later outcome finds no cancellation to call";
        ASSERT_EQ(fixture.desktop.alertsShown().size(), 1u);
        EXPECT_EQ(fixture.desktop.alertsShown()[0].messageText, english ? "You're up to date" : "已是最新版本");
        EXPECT_EQ(fixture.desktop.alertsShown()[0].informativeText,
                  english ? "You're using the latest version of Kestrova." : "您正在使用 Kestrova 的最新版本。");
        EXPECT_EQ(fixture.desktop.alertsShown()[0].buttonTitles, std::vector<std::string>{english ? "OK" : "好"});

        driver.showUserInitiatedUpdateCheck([&] { ++cancellations; });
        // An error while the panel is open closes it without counting as a cancellation. The alert
        // leaves out the raw reason, and each of the two outcomes so far has been acknowledged
        // once.
        driver.showUpdaterError("connection refused", [&] { ++acknowledgements; });
        EXPECT_FALSE(fixture.desktop.panelsShown().back()->isVisible()) << "an outcome closes the panel";
        EXPECT_EQ(fixture.desktop.alertsShown().back().messageText,
                  english ? "Unable to Check for Updates" : "无法检查更新");
        EXPECT_EQ(fixture.desktop.alertsShown().back().informativeText.find("connection refused"), std::string::npos);
        EXPECT_EQ(acknowledgements, 2);
        EXPECT_EQ(cancellations, 1);

        // A check may come without a cancellation callback. An update found then closes the panel
        // and is passed on to the facility's standard presentation.
        driver.showUserInitiatedUpdateCheck(nullptr);
        driver.showUpdateFound(SoftwareUpdateItem{"2.0"}, [](bool) {});
        EXPECT_FALSE(fixture.desktop.panelsShown().back()->isVisible());
        EXPECT_EQ(fixture.facility->standardFound, std::vector<std::string>{"2.0"});
    }
}

}  // namespace
}  // namespace kestrova
