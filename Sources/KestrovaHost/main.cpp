// The kestrova executable. With the evaluation switch it runs the headless evaluation command and exits with its
// status; otherwise it is the menu-bar application: one application delegate builds every service, launch restores
// the user's preferences and shows the status menu, and the main queue runs until the application quits (the
// menu's Quit, or SIGTERM/SIGINT, which quit the same way). When an X server answers at DISPLAY the whole real
// desktop is used: its applications' fields, keys and shortcut, the microphone through the sound server, the overlay
// as X11 windows, the tray menu with GTK alerts and panels (the GLib main context pumped beside the main queue),
// secrets in the Secret Service, URLs through xdg-open, and the settings and welcome windows as GTK windows (with
// WebKitGTK for the settings page, both in modules loaded when first needed; HTTP and the sound server come from
// modules too, opened once the menu shows).
// Else (or with KESTROVA_DESKTOP=simulated) everything is the simulated desktop.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "KestrovaCore/Rewriting/DeepSeekCredentialStore.h"
#include "KestrovaHost/Overlay/VoiceCaptionPanelController.h"
#include "KestrovaHost/Session/AppDelegate.h"
#include "KestrovaHost/Shared/KestrovaDiagnosticsLogPathResolver.h"
#include "KestrovaHost/Shared/VoiceOverlayDiagnosticsLogger.h"
#include "KestrovaHost/DeveloperCommands/KestrovaEvalCommand.h"
#include "KestrovaPlatform/Application/SimulatedApplicationPlatform.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/Memory.h"
#include "KestrovaPlatform/Base/OwnFolderSweep.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "KestrovaPlatform/Base/ProcessInfo.h"
#include "KestrovaPlatform/Base/SingleInstanceLock.h"
#include "KestrovaPlatform/Display/SimulatedDisplay.h"
#include "KestrovaPlatform/ScreenCapture/SimulatedScreenCapture.h"
#include "KestrovaPlatform/Keyboard/SimulatedKeyboard.h"
#include "KestrovaPlatform/GLib/GLibMainContextPump.h"
#include "KestrovaPlatform/Linux/LibsecretSecretStore.h"
#include "KestrovaPlatform/Linux/LinuxDesktop.h"
#include "KestrovaPlatform/Linux/ModuleSoundServer.h"
#include "KestrovaPlatform/Linux/X11Display.h"
#include "KestrovaPlatform/Linux/X11ScreenCapture.h"
#include "KestrovaPlatform/Linux/XdgWorkspaceURLOpener.h"
#include "KestrovaPlatform/Network/ModuleHTTPClient.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"
#include "KestrovaPlatform/LinuxShell/StatusNotifierStatusBar.h"
#include "KestrovaPlatform/LinuxShell/GtkApplicationShell.h"
#include "KestrovaPlatform/LinuxShell/GtkUpdateFoundWindow.h"
#include "KestrovaPlatform/Runtime/TerminationSignals.h"
#include "KestrovaPlatform/SoftwareUpdate/PackageUpdateFacility.h"
#include "KestrovaPlatform/Simulated/SimulatedDesktop.h"
#include "KestrovaPlatform/WindowsLoader/ModuleWindowPlatform.h"

namespace {

constexpr const char* evaluationSwitch = "--kestrova-eval";
// SIGTERM ends the process within a second whatever the main loop is doing: it gets this long to take the quit.
#ifdef NDEBUG
constexpr std::chrono::milliseconds quitGrace{750};
#else
// Sanitised developer builds quit several times slower: a stuck main loop is still ended, only later.
constexpr std::chrono::milliseconds quitGrace{10000};
#endif

[[noreturn]] void runEvaluation(std::vector<std::string> arguments) {
    // The command runs off the main thread, which waits; the process ends from the command's thread.
    std::thread evaluation([arguments = std::move(arguments)] {
        std::error_code error;
        const std::filesystem::path currentDirectory = std::filesystem::current_path(error);
        const std::optional<int> status = kestrova::KestrovaEvalCommand::runIfRequested(
            arguments, error ? std::filesystem::path("/") : currentDirectory);
        std::cout.flush();
        std::cerr.flush();
        std::exit(status.value_or(2));
    });
    evaluation.join();
    std::exit(2);
}

// What the real desktop needs of the X server: the adapters', the overlay's and the screen capture's connections.
struct X11Desktop {
    std::unique_ptr<kestrova::LinuxDesktop> desktop;
    std::shared_ptr<kestrova::X11Display> display;
    std::string displayFailure;
    std::shared_ptr<kestrova::X11ScreenCapture> screenCapture;
};

// The real desktop, unless asked for the simulated one or none answers; `description` says which, and why. The
// adapters' connections, the overlay's and the screen capture's are opened on three threads at once, each costing
// round trips to the server that launch waits for (the first connection any of them opens turns on Xlib's thread
// support, before any other Xlib call). GTK must not start meanwhile
// (the tray starts it later, on the main queue): started beside them, about one launch in ten hung with the threads
// waiting for the server's replies while GTK's start held the server.
X11Desktop chooseDesktop(kestrova::MainQueue& mainQueue, const kestrova::Environment& environment,
                         std::string& description) {
    using kestrova::environmentValue;
    if (environmentValue(environment, "KESTROVA_DESKTOP") == "simulated") {
        description = "the simulated desktop (KESTROVA_DESKTOP=simulated)";
        return {};
    }
    const auto display = environmentValue(environment, "DISPLAY");
    if (!display || display->empty()) {
        const auto wayland = environmentValue(environment, "WAYLAND_DISPLAY");
        description = (wayland && !wayland->empty())
            ? "the simulated desktop: only X11 is supported, and this Wayland session offers no X server (DISPLAY)"
            : "the simulated desktop (no DISPLAY)";
        return {};
    }
    X11Desktop connected;
    std::string reason;
    std::thread adapters([&] { connected.desktop = kestrova::LinuxDesktop::connect(mainQueue, &reason); });
    std::thread overlay([&] { connected.display = kestrova::X11Display::connect(mainQueue, &connected.displayFailure); });
    // On a connection of the capture's own, with our panels left out of its images.
    std::thread capture([&] { connected.screenCapture = kestrova::X11ScreenCapture::connect(nullptr); });
    adapters.join();
    overlay.join();
    capture.join();
    connected.screenCapture->setPanels(connected.display);
    if (!connected.desktop) {
        description = "the simulated desktop (X11 at " + *display + ": " + reason + ")";
        return {};
    }
    description = "the X11 desktop at " + *display;
    return connected;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    // Only an argument that is exactly the switch counts, wherever it stands.
    if (std::find(arguments.begin() + (argc > 0 ? 1 : 0), arguments.end(), evaluationSwitch) != arguments.end()) {
        runEvaluation(arguments);
    }

    kestrova::memory::useIdleAllocationPolicy();

    using namespace kestrova;
    const Environment environment = processEnvironment();
    // One application per user: a second one would write the same defaults, logs and queues.
    std::unique_ptr<SingleInstanceLock> instanceLock;
    try {
        instanceLock = SingleInstanceLock::acquire(directories::applicationSupport(environment));
    } catch (const SingleInstanceLock::AlreadyRunning& error) {
        console()->writeErrorLine(std::string("kestrova: ") + error.what());
        return 1;
    } catch (const std::exception& error) {
        console()->writeErrorLine(std::string("kestrova: cannot take the single-instance lock: ") + error.what());
        return 1;
    }

    // Off the main thread, which never waits for it (only the exit lets it finish): the program's own folders
    // made private again, and the temporary files of writers killed before their rename removed.
    SerialQueue ownFolderSweep("Kestrova.OwnFolderSweep");
    ownFolderSweep.async([roots = directories::ownedFolders(environment)] {
        (void)filesystem::sweepOwnFolders(roots, processStartTime());
    });

    boost::asio::io_context context;
    AsioMainQueue mainQueue(context);
    SteadyTimerSleeper sleeper;
    SimulatedApplicationPlatform simulatedApplication;
    SimulatedKeyboard desktop(mainQueue);

    // The fields a dictation writes into and the keyboard the shortcut listens on decide the rest: with the real
    // X11 desktop, every other part of the shell is the real one too.
    std::string desktopDescription;
    X11Desktop x11 = chooseDesktop(mainQueue, environment, desktopDescription);
    std::unique_ptr<LinuxDesktop> linuxDesktop = std::move(x11.desktop);
    std::shared_ptr<X11Display> x11Display = std::move(x11.display);
    std::unique_ptr<GLibMainContextPump> glibPump;
    std::unique_ptr<GtkApplicationShell> shell;
    std::unique_ptr<StatusNotifierStatusBar> tray;
    std::shared_ptr<WorkspaceURLOpener> urlOpener;
    std::shared_ptr<LibsecretSecretStore> secretService;
    std::shared_ptr<ModuleSoundServer> soundServer;
    if (linuxDesktop) {
        if (!x11Display) console()->writeErrorLine("kestrova: the overlay is not shown: " + x11.displayFailure);
        // One pointer for the overlay's placements and the records and anchors the shortcut makes.
        if (x11Display) linuxDesktop->usePointerOf(x11Display);
        glibPump = std::make_unique<GLibMainContextPump>(mainQueue);
        shell = std::make_unique<GtkApplicationShell>(mainQueue);
        tray = std::make_unique<StatusNotifierStatusBar>(mainQueue);
        urlOpener = std::make_shared<XdgWorkspaceURLOpener>(environment);
        secretService = std::make_shared<LibsecretSecretStore>(
            std::make_shared<FileSecretStore>(FileSecretStore::defaultFolder(environment)));
        setStandardSecretStore(secretService);
        soundServer = std::make_shared<ModuleSoundServer>(ModuleSoundServer::Options{});
        setSystemAudioPlatform(soundServer->hardware(), [soundServer] { return soundServer->makeEngine(); });
    }
    ApplicationObject& application = shell ? static_cast<ApplicationObject&>(*shell) : simulatedApplication;
    StatusBar& statusBar = tray ? static_cast<StatusBar&>(*tray) : simulatedApplication;
    AlertPresenter& alerts = shell ? static_cast<AlertPresenter&>(*shell) : simulatedApplication;
    UtilityPanelPresenter& panels = shell ? static_cast<UtilityPanelPresenter&>(*shell) : simulatedApplication;
    // The application in front and the pointer, as the shortcut's records and the answers' anchors read them.
    const DesktopContext& desktopContext = linuxDesktop ? linuxDesktop->keyboard().desktop : desktop;

    // Software updates of the installed package: the feed URL and the publisher's key are files it carries. On
    // the simulated desktop the found-update window is the recorded one.
    const std::filesystem::path resources = directories::resources(environment);
    AppDelegate* runningDelegate = nullptr;
    bool relaunchRequested = false;
    std::shared_ptr<UpdateFoundWindowPresenter> updateWindows;
    if (shell) {
        updateWindows = std::make_shared<GtkUpdateFoundWindowPresenter>(mainQueue);
    } else {
        updateWindows = std::make_shared<SimulatedUpdateFoundWindowPresenter>();
    }
    const auto updateFacility = std::make_shared<PackageUpdateFacility>(PackageUpdateFacility::Options{
        .mainQueue = mainQueue,
        .http = sharedHTTPClient(),
        .windows = updateWindows,
        .installer = std::make_shared<PackageKitInstaller>(),
        .runningVersion = KESTROVA_VERSION,
        .publicKeyText = filesystem::readFile(resources / KestrovaUpdater::publicKeyFileName).value_or(""),
        .downloadFolder = directories::applicationSupport(environment) / "Updates",
        .relaunch =
            [&runningDelegate, &relaunchRequested] {
                relaunchRequested = true;
                if (runningDelegate) runningDelegate->quit();
            },
    });

    AppDelegate::Platform platform{mainQueue,
                                   context,
                                   sleeper,
                                   systemClock(),
                                   application,
                                   statusBar,
                                   alerts,
                                   panels,
                                   desktopContext,
                                   *systemLocale(),
                                   ShortcutDiagnosticsLogger::shared(),
                                   environment,
                                   standardUserDefaults(),
                                   KestrovaUpdater::withInstalledFeedURL(mainBundleInfoDictionary(environment),
                                                                         resources),
                                   resources,
                                   sharedHTTPClient(),
                                   standardSecretStore(),
                                   crashReporter(),
                                   updateFacility,
                                   console()};
    // On the simulated desktop, screen captures read its windows under its display's panels.
    const auto display = std::make_shared<SimulatedDisplay>();
    platform.display = x11Display ? std::static_pointer_cast<DisplayPlatform>(x11Display) : display;
    if (urlOpener) platform.urlOpener = urlOpener;
    // The settings and welcome windows as GTK windows, from a module opened with the first window; the web engine
    // only when the settings window is first shown.
    if (linuxDesktop) platform.windows = std::make_shared<ModuleWindowPlatform>(ModuleWindowPlatform::Options{});
    SimulatedDesktop simulatedDesktop(mainQueue);
    if (linuxDesktop) {
        platform.keyboard.emplace(linuxDesktop->keyboard());
        platform.insertionDesktop.emplace(linuxDesktop->interfaces());
    } else {
        platform.keyboard.emplace(desktop.platform());
        platform.insertionDesktop.emplace(simulatedDesktop.interfaces());
    }
    // The settings page lists the rewrite providers of the provider files.
    platform.availableProviderOptions = [environment] {
        const DeepSeekProviderMenu menu = DeepSeekCredentialStore::availableProviderOptions(
            DeepSeekCredentialStore::defaultFileURL(environment), DeepSeekCredentialStore::defaultBundledFileURL(environment));
        RewriteModelState state{menu.selectedProviderID, {}};
        for (const DeepSeekProviderOption& option : menu.options) {
            state.options.push_back({option.id, option.modelID, option.displayTitle});
        }
        return state;
    };
#ifndef NDEBUG
    // Developer builds also find a development build of the settings page in the source tree (this file's folder
    // is Sources/KestrovaHost) and then in the working directory.
    platform.developerSettingsPageRoots = {std::filesystem::path(__FILE__).parent_path().parent_path().parent_path()};
    std::error_code workingDirectoryError;
    const std::filesystem::path workingDirectory = std::filesystem::current_path(workingDirectoryError);
    if (!workingDirectoryError) {
        platform.developerSettingsPageRoots.push_back(workingDirectory);
        platform.developerWorkingDirectory = workingDirectory;
    }
#endif
    // On X11 the screen itself.
    if (linuxDesktop) {
        platform.screenCapture = std::move(x11.screenCapture);
    } else {
        platform.screenCapture = std::make_shared<SimulatedScreenCapture>(simulatedDesktop, *display, ::getpid());
    }
    AppDelegate delegate(std::move(platform));
    runningDelegate = &delegate;

    // On the X11 display the overlay draws its frames into its window, one pixel per point. On the simulated one,
    // with the overlay log named, the frames are drawn at 2x and written as PNG files beside it.
    std::optional<std::filesystem::path> frameFolder;
    const std::optional<std::filesystem::path> overlayLog =
        KestrovaDiagnosticsLogPathResolver::configuredURL(VoiceOverlayDiagnosticsLogger::environmentVariable, environment);
    auto* facade =
        delegate.hasCaptionPanel() ? dynamic_cast<VoiceCaptionPanelController*>(&delegate.captionPanel()) : nullptr;
    // Either implementation (hosted overlay or legacy panel) draws into its panel.
    if (facade && x11Display) {
        facade->startDrawingFrames(1);
    } else if (overlayLog) {
        frameFolder = overlayLog->parent_path();
        if (facade) {
            for (const auto& panel : display->panels()) panel->setFrameOutputFolder(frameFolder);
            facade->startDrawingFrames(2);
        }
    }

    simulatedApplication.setTerminationHandler([&mainQueue] { mainQueue.stop(); });
    if (shell) shell->setTerminationHandler([&mainQueue] { mainQueue.stop(); });
    application.setReopenHandler([&delegate] { (void)delegate.applicationShouldHandleReopen(false); });
    if (glibPump) glibPump->start();
    // The signal only posts the quit: the main loop runs it like the menu's Quit.
    TerminationSignals::install([&mainQueue, &delegate](int) { mainQueue.post([&delegate] { delegate.quit(); }); },
                                quitGrace);

    mainQueue.post([&delegate, &desktopDescription, soundServer] {
        delegate.applicationDidFinishLaunching();
        // The HTTP and sound server modules (libcurl, libpulse and what they bring) are opened on workers once the
        // menu is in the tray: launch never waits for them, and the first dictation does not either.
        if (auto http = std::dynamic_pointer_cast<ModuleHTTPClient>(sharedHTTPClient())) {
            delegate.whenStatusItemShown([http] { http->prepare(); });
        }
        if (soundServer) delegate.whenStatusItemShown([soundServer] { soundServer->prepare(); });
        console()->writeOutputLine("Kestrova " KESTROVA_VERSION " is running on " + desktopDescription + ".");
    });
    mainQueue.run();
    TerminationSignals::mainLoopEnded();
    // A keyring call waiting for a prompt would hold up the stores' clean-up below.
    if (secretService) secretService->abandonPendingCalls();
    if (glibPump) glibPump->stop();
    if (frameFolder) {
        console()->writeOutputLine("Overlay frames: " + frameFolder->string());
        console()->writeOutputLine("Overlay log: " + overlayLog->string());
    }
    // The process-wide crash reporter owns a serial queue: it must go while the queues' shared pool still exists,
    // which static destruction at exit does not promise.
    setCrashReporter(nullptr);
    if (relaunchRequested) {
        // After an installed update: the new program in place of this one, once the lock that would refuse it
        // is released.
        // The link names the replaced file " (deleted)" once the package manager has put the new one in its place.
        instanceLock.reset();
        std::error_code linkError;
        std::string program = std::filesystem::read_symlink("/proc/self/exe", linkError).string();
        const std::string replaced = " (deleted)";
        if (program.size() > replaced.size() && program.ends_with(replaced)) program.resize(program.size() - replaced.size());
        if (!linkError) ::execv(program.c_str(), argv);
        console()->writeErrorLine("kestrova: could not restart; start Kestrova again to use the update");
    }
    return 0;
}
