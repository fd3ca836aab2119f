// scripts/install_sensevoice_backend.sh against a package index and a model archive made by the test: a local
// "sherpa-onnx" wheel (the stand-in recogniser module, built offline) in a file:// index, and a model archive served
// from a file or from a loopback HTTP server. What it installs must be what the second pass looks for; a download
// that is wrong or cut off must leave nothing half-installed.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>

#include "KestrovaHost/Recognition/SenseVoiceCommandTranscriber.h"
#include "KestrovaHost/Recognition/SenseVoiceTestInstallation.h"
#include "KestrovaHost/Recognition/VoiceRiskSecondPassASRService.h"
#include "KestrovaPlatform/Process/ChildProcess.h"
#include "Support/LoopbackHTTPServer.h"

namespace kestrova {
namespace {

using testing::LoopbackHTTPServer;
using testing::ScriptedResponse;

// Writes, into the folder given first, a wheel of "sherpa-onnx" (the version given second) holding the module read
// from standard input, a PEP 503 index of it under "simple", and "model.tar.bz2" with the two model files (plus
// "empty.tar.bz2" without them and "escape.tar.bz2" with a member aimed outside its folder); prints the SHA-256
// sums of the wheel and the archives as JSON.
constexpr const char* fixtureMaker = R"(import base64, hashlib, io, json, os, sys, tarfile, zipfile
out, version = sys.argv[1], sys.argv[2]
info = "sherpa_onnx-%s.dist-info" % version
files = {
    "sherpa_onnx/__init__.py": sys.stdin.read().encode(),
    info + "/METADATA": ("Metadata-Version: 2.1\nName: sherpa-onnx\nVersion: %s\n" % version).encode(),
    info + "/WHEEL": b"Wheel-Version: 1.0\nGenerator: kestrova-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
def entry(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
files[info + "/RECORD"] = ("".join("%s,%s,%d\n" % (p, entry(d), len(d)) for p, d in files.items())
                           + info + "/RECORD,,\n").encode()
name = "sherpa_onnx-%s-py3-none-any.whl" % version
os.makedirs(out + "/simple/sherpa-onnx")
wheel = out + "/simple/sherpa-onnx/" + name
with zipfile.ZipFile(wheel, "w") as archive:
    for path, data in files.items():
        archive.writestr(path, data)
with open(out + "/simple/sherpa-onnx/index.html", "w") as index:
    index.write('<!DOCTYPE html><html><body><a href="%s">%s</a></body></html>\n' % (name, name))
def pack(path, members):
    with tarfile.open(path, "w:bz2") as archive:
        for member, data in members:
            item = tarfile.TarInfo(os.path.join("sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17", member))
            item.size = len(data)
            archive.addfile(item, io.BytesIO(data))
    return hashlib.sha256(open(path, "rb").read()).hexdigest()
print(json.dumps({
    "wheel": hashlib.sha256(open(wheel, "rb").read()).hexdigest(),
    "model": pack(out + "/model.tar.bz2", [("model.int8.onnx", os.urandom(300000)), ("tokens.txt", b"tokens")]),
    "empty": pack(out + "/empty.tar.bz2", [("README.md", b"no model here")]),
    "escape": pack(out + "/escape.tar.bz2", [("model.int8.onnx", b"m"), ("tokens.txt", b"t"),
                                             ("../../../outside.txt", b"written outside")]),
}))
)";

std::string readBytes(const std::filesystem::path& file) { return testing::readWholeFile(file); }

// Each test gets its own temporary folder: SetUp publishes a wheel and the archives there, and
// keeps their checksums in sums_. install() then runs the real shell script with an environment
// that points at those files, and configuration() asks the application's own code where the result
// should be. A test therefore compares what the script did with what the second pass expects, and
// changes single variables in a copy of environment() to provoke a failure.
class SenseVoiceInstallerScript : public ::testing::Test {
protected:
    // With "-c" Python puts the remaining arguments into sys.argv from index 1, so the maker sees
    // the output folder as argv[1] and the version as argv[2]. The module source travels through
    // standard input. The fatal assertion matters: when SetUp fails fatally, GoogleTest does not
    // run the test body, which would otherwise work with missing files and sums.
    void SetUp() override {
        ChildProcessRequest request;
        request.executable = "/usr/bin/python3";
        request.arguments = {"-c", fixtureMaker, (folder_ / "published").string(), "1.10.42"};
        request.environment = {{"PATH", "/usr/bin:/bin"}};
        request.standardInput = ChildProcessRequest::Input::bytes;
        request.standardInputBytes = testing::senseVoiceStandInModule;
        const ChildProcessResult made = runChildProcess(request);
        ASSERT_TRUE(made.succeeded()) << made.standardError;
        // The maker prints nothing but one JSON object, with the keys "wheel", "model", "empty"
        // and "escape". The sums have to be read at run time, because the model file is 300000
        // random bytes and its archive differs from run to run.
        sums_ = nlohmann::json::parse(made.standardOutput);
    }

    std::filesystem::path published(const std::string& name) const { return folder_ / "published" / name; }
    std::string fileURL(const std::filesystem::path& path) const { return "file://" + path.string(); }

    // The user's environment: the XDG data folder where Kestrova looks, the published wheel and model.
    Environment environment() const {
        // Starts from the isolated environment, so the script and configuration() derive the same
        // folder below folder_. Each call builds a new value, so a test can alter its copy without
        // touching later calls. Only strings and sums_ are used, so the method still works after
        // the published files were deleted.
        Environment environment = folder_.isolatedEnvironment();
        environment["PATH"] = "/usr/bin:/bin";
        environment["KESTROVA_SENSEVOICE_PACKAGE_SHA256"] = sums_["wheel"].get<std::string>();
        environment["KESTROVA_SENSEVOICE_INDEX_URL"] = fileURL(published("simple"));
        environment["KESTROVA_SENSEVOICE_MODEL_URL"] = fileURL(published("model.tar.bz2"));
        environment["KESTROVA_SENSEVOICE_MODEL_SHA256"] = sums_["model"].get<std::string>();
        return environment;
    }

    // Runs the script to its end and returns its status and output without judging them, so the
    // same helper serves the tests that expect a failure.
    ChildProcessResult install(const Environment& environment) const {
        // The source folder comes from the test process's own environment, not from the one handed
        // to the script. Without the variable the path is relative to the current folder, so the
        // tests then have to be started from the source root.
        const auto source = environmentValue(processEnvironment(), "KESTROVA_SOURCE_DIR");
        ChildProcessRequest request;
        request.executable = std::filesystem::path(source.value_or(".")) / "scripts" / "install_sensevoice_backend.sh";
        request.environment = environment;
        request.timeLimitSeconds = 300;
        return runChildProcess(request);
    }

    // Built from the same environment the script receives, through the application's default
    // setup. If the script and the application ever disagreed about the folder, the tests would
    // look where the application looks and fail.
    LocalSenseVoiceTranscriptionConfiguration configuration() const {
        return VoiceRiskSecondPassASRService::applicationDefault(environment()).configuration();
    }

    // What is in the installation's folder, by name (the lock file is left: it is reused by the next run).
    std::vector<std::string> baseEntries() const {
        std::vector<std::string> names;
        std::error_code error;
        // The overload with an error code makes a missing folder behave like an empty one:
        // construction yields the end iterator instead of throwing. Tests can thus expect an empty
        // list whether or not the script created the base folder.
        for (const auto& entry : std::filesystem::directory_iterator(configuration().baseDirectory, error)) {
            if (entry.path().filename() != ".install.lock") names.push_back(entry.path().filename().string());
        }
        // Directory iteration has no defined order, so the names are sorted before they are
        // compared with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    testing::TemporaryDirectory folder_;
    nlohmann::json sums_;
};

TEST_F(SenseVoiceInstallerScript, InstallsWhereTheSecondPassLooksAndASecondRunChangesNothing) {
    const ChildProcessResult first = install(environment());
    ASSERT_TRUE(first.succeeded()) << first.standardError;
    const auto installed = configuration();
    // The literal path pins the location itself. The other checks go through configuration() and
    // would still pass if the application and the script moved together.
    EXPECT_EQ(installed.baseDirectory, folder_ / "home/.local/share/Kestrova/SenseVoice");
    EXPECT_TRUE(VoiceRiskSecondPassASRService::isAvailable(installed));
    EXPECT_EQ(baseEntries(), (std::vector<std::string>{".venv", LocalSenseVoiceTranscriptionConfiguration::modelDirectoryName}))
        << "no working folder is left";

    // The installed interpreter runs the bundled script with the installed package.
    Environment recogniser = environment();
    recogniser["STANDIN_RECORD"] = (folder_ / "record.json").string();
    // The blanks around the word are deliberate: the result expected below is "installed", so the
    // surrounding white space has to be removed on the way back.
    recogniser["STANDIN_TEXT"] = " installed ";
    VoiceRiskSecondPassASRService service(installed, std::make_shared<SenseVoiceCommandTranscriber>(recogniser), 60.0,
                                          Environment{{"TMPDIR", (folder_ / "tmp").string()}});
    // The four bytes are two little-endian 16-bit samples: 0, 64 is 0x4000 or 16384, and 0, 0 is
    // silence. At 16000 Hz with one channel that is the smallest useful recording, enough to run
    // the chain once.
    EXPECT_EQ(service.transcribeAndWait({0, 64, 0, 0}, 16000, 1), "installed");

    // Again with the same values: nothing is downloaded (the published files are gone) and nothing changes.
    const std::string model = readBytes(installed.modelURL());
    // With the folder gone, each file URL in the environment points at nothing, so a second run
    // that tried to fetch the wheel or the model again would fail instead of passing unnoticed.
    std::filesystem::remove_all(folder_ / "published");
    const ChildProcessResult second = install(environment());
    ASSERT_TRUE(second.succeeded()) << second.standardError;
    EXPECT_NE(second.standardError.find("already installed"), std::string::npos) << second.standardError;
    EXPECT_EQ(readBytes(installed.modelURL()), model);
    EXPECT_TRUE(VoiceRiskSecondPassASRService::isAvailable(installed));
}

TEST_F(SenseVoiceInstallerScript, AWrongOrIncompleteModelDownloadInstallsNothing) {
    LoopbackHTTPServer server;
    const std::string archive = readBytes(published("model.tar.bz2"));
    server.setHandler([&](const testing::RecordedRequest&) {
        ScriptedResponse response{200, {{"Content-Type", "application/x-bzip2"}}, archive};
        // Only half of the archive's bytes are sent. This is a different failure from the file cut
        // in half below: there the transfer itself completes and only the checksum can tell, while
        // here the transfer is what fails, and the table expects different words for the two.
        response.truncateBodyAt = archive.size() / 2;
        return response;
    });
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the script can read it.
    std::ofstream(published("truncated.tar.bz2"), std::ios::binary) << archive.substr(0, archive.size() / 2);
    struct Case {
        const char* name;
        // Variables laid over the normal environment; whatever is not named here keeps its valid
        // value, so each case breaks only what it lists.
        std::map<std::string, std::string> changes;
        int status;
        std::string said;
    };
    const std::string modelSum = sums_["model"].get<std::string>();
    // Status 1 is expected where the downloaded content fails, status 2 where the given values are
    // refused beforehand. The first case keeps the checksum of the good model and so stops at the
    // sum. The cases with "empty" and "escape" sums supply the matching checksum on purpose,
    // because otherwise the run would end there and never reach the look at the archive's
    // contents. Removing the first character of a sum leaves 63 hexadecimal digits instead of 64.
    const Case cases[] = {
        {"another archive than the expected one",
         {{"KESTROVA_SENSEVOICE_MODEL_URL", fileURL(published("empty.tar.bz2"))}}, 1, "SHA-256"},
        {"a truncated archive", {{"KESTROVA_SENSEVOICE_MODEL_URL", fileURL(published("truncated.tar.bz2"))}}, 1,
         "SHA-256"},
        {"a download cut off midway", {{"KESTROVA_SENSEVOICE_MODEL_URL", server.baseURL() + "/model.tar.bz2"}}, 1,
         "download did not complete"},
        {"an archive without the model",
         {{"KESTROVA_SENSEVOICE_MODEL_URL", fileURL(published("empty.tar.bz2"))},
          {"KESTROVA_SENSEVOICE_MODEL_SHA256", sums_["empty"].get<std::string>()}},
         1, "model.int8.onnx"},
        {"an archive member aimed outside the folder",
         {{"KESTROVA_SENSEVOICE_MODEL_URL", fileURL(published("escape.tar.bz2"))},
          {"KESTROVA_SENSEVOICE_MODEL_SHA256", sums_["escape"].get<std::string>()}},
         1, "outside the model folder"},
        {"no model checksum", {{"KESTROVA_SENSEVOICE_MODEL_SHA256", ""}}, 2, "KESTROVA_SENSEVOICE_MODEL_SHA256"},
        {"no package checksum", {{"KESTROVA_SENSEVOICE_PACKAGE_SHA256", ""}}, 2, "KESTROVA_SENSEVOICE_PACKAGE_SHA256"},
        {"a checksum that is no checksum", {{"KESTROVA_SENSEVOICE_MODEL_SHA256", modelSum.substr(1)}}, 2,
         "not a SHA-256"},
    };
    // The cases share one temporary folder, so something left behind by one run would also show up
    // in the checks of the runs after it.
    for (const auto& c : cases) {
        // The local variable hides the fixture's method of the same name, hence the explicit this.
        Environment environment = this->environment();
        for (const auto& [name, value] : c.changes) environment[name] = value;
        const ChildProcessResult run = install(environment);
        EXPECT_EQ(run.ending, ChildProcessResult::Ending::exited) << c.name;
        EXPECT_EQ(run.exitStatus, c.status) << c.name << ": " << run.standardError;
        EXPECT_NE(run.standardError.find(c.said), std::string::npos) << c.name << ": " << run.standardError;
        EXPECT_EQ(baseEntries(), std::vector<std::string>{}) << c.name;
        EXPECT_FALSE(VoiceRiskSecondPassASRService::isAvailable(configuration())) << c.name;
    }
    std::vector<std::filesystem::path> outside;
    // The whole temporary folder is searched because the working folder's place is the script's
    // own business. The member's path goes into the model folder and then three levels up, which
    // would land two levels above the folder of extraction.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.path())) {
        if (entry.path().filename() == "outside.txt") outside.push_back(entry.path());
    }
    EXPECT_EQ(outside, std::vector<std::filesystem::path>{});
    // Shows that the cut-off case really spoke to the server and did not fail earlier for some
    // other reason.
    EXPECT_GE(server.requestCount(), 1u);
}

TEST_F(SenseVoiceInstallerScript, AFailedUpdateKeepsTheInstallationThatWorks) {
    ASSERT_TRUE(install(environment()).succeeded());
    const auto installed = configuration();
    // The content is kept in memory, so the comparison after each failed attempt covers every byte
    // and not just the presence of a file.
    const std::string model = readBytes(installed.modelURL());

    // A new model whose download does not match, then a package whose wheel does not match its hash.
    Environment newModel = environment();
    // Sixty-four times "a" has the form of a SHA-256 sum, so it passes the format check that ends
    // with status 2. The run gets as far as comparing it with the real sum and ends with status 1.
    newModel["KESTROVA_SENSEVOICE_MODEL_SHA256"] = std::string(64, 'a');
    Environment newPackage = environment();
    newPackage["KESTROVA_SENSEVOICE_PACKAGE_SHA256"] = std::string(64, 'b');
    // The second attempt starts from whatever the first one left, so the two failures are also
    // checked in succession.
    for (const Environment* attempt : {&newModel, &newPackage}) {
        const ChildProcessResult run = install(*attempt);
        EXPECT_EQ(run.exitStatus, 1) << run.standardError;
        EXPECT_TRUE(VoiceRiskSecondPassASRService::isAvailable(installed));
        EXPECT_EQ(readBytes(installed.modelURL()), model);
        EXPECT_EQ(baseEntries(), (std::vector<std::string>{".venv", LocalSenseVoiceTranscriptionConfiguration::modelDirectoryName}));
    }
    // The environment still holds the package that was installed first.
    ChildProcessRequest check;
    // Runs the installed interpreter directly rather than through the transcriber. The environment
    // has only PATH, so no PYTHONPATH can supply the module: the import succeeds only if the
    // package is still in the virtual environment.
    check.executable = installed.pythonExecutableURL();
    check.arguments = {"-c", "import sherpa_onnx; print(sherpa_onnx.OfflineRecognizer.__name__)"};
    check.environment = {{"PATH", "/usr/bin:/bin"}};
    EXPECT_EQ(runChildProcess(check).standardOutput, "OfflineRecognizer\n");
}

TEST_F(SenseVoiceInstallerScript, ASecondInstallerAtTheSameTimeIsRefused) {
    const auto base = configuration().baseDirectory;
    // No script has run yet, so the base folder has to be created first; opening the lock file
    // does not create its parent folders.
    std::filesystem::create_directories(base);
    // A flock lock belongs to the open file description, and a child that inherits the descriptor
    // shares it. O_CLOEXEC keeps it out of the installer, so the script has to open the file
    // itself and then meets a lock held by someone else.
    const int lock = ::open((base / ".install.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    // The lock has to be held for the whole run, so the descriptor is closed only afterwards;
    // closing it releases the lock.
    const ChildProcessResult run = install(environment());
    ::close(lock);
    EXPECT_EQ(run.exitStatus, 2) << run.standardError;
    EXPECT_NE(run.standardError.find("another installation"), std::string::npos) << run.standardError;
    // The lock file created by this test does not count, since baseEntries() skips it. Anything
    // else in the list would come from the refused installer.
    EXPECT_EQ(baseEntries(), std::vector<std::string>{});
}

} // namespace
} // namespace kestrova
