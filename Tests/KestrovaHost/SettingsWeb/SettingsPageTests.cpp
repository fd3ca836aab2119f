// The settings page in a real browser engine: headless Chromium loads the page from a local file with a stand-in
// for the application's message handler, and the page's own scripts run as they do in the window.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Process/ChildProcess.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova::testing {
namespace {

using Json = nlohmann::json;

// Has to run before the page's own scripts, which find window.webkit already in place. Each
// message is copied through JSON, so later changes the page makes to the object cannot alter the
// record. When "ready" arrives, it notes whether receiveState already existed; the value stays
// null if "ready" is never posted.
const char* const bridge = R"JS(<script>
window.__posted = [];
window.__readyHadReceiver = null;
window.__stateBeforeReady = false;
window.webkit = { messageHandlers: { settings: { postMessage: function (message) {
  if (message.type === "ready") {
    window.__readyHadReceiver = !!(window.KestrovaSettings && typeof window.KestrovaSettings.receiveState === "function");
  }
  window.__posted.push(JSON.parse(JSON.stringify(message)));
} } } };
</script>)JS";

// Runs after the page's own script: pushes the state, reads what the page shows, acts as the user and reports.
const char* const driver = R"JS(<script>
(function () {
  var texts = function (selector) {
    return Array.prototype.map.call(document.querySelectorAll(selector), function (node) { return node.textContent; });
  };
  var result = { readyHadReceiver: window.__readyHadReceiver, postedAtLoad: window.__posted.slice() };
  window.KestrovaSettings.receiveState(STATE);
  result.activeTab = document.querySelector("section.active").dataset.tab;
  result.selectedNav = texts("nav button.selected");
  result.version = document.getElementById("version").textContent;
  result.deviceOptions = texts("#microphone option");
  result.selectedDevice = document.getElementById("microphone").value;
  result.currentApp = document.getElementById("current-app").textContent;
  result.terms = texts("#terms tr td:first-child");
  result.permissionStatuses = texts("#permissions .status");
  result.grantDisabled = Array.prototype.map.call(document.querySelectorAll("#permissions button"), function (b) { return b.disabled; });
  result.images = document.querySelectorAll("img").length;
  result.injected = window.__injected === true;
  window.__posted = [];
  var output = document.getElementById("output-language");
  output.value = "english";
  output.dispatchEvent(new Event("change"));
  document.querySelector('#dictionary-filters button[data-filter="manual"]').click();
  document.querySelector('#permissions [data-permission="screenRecording"] button').click();
  document.getElementById("new-term").value = "O’Reilly";
  document.getElementById("add-term").click();
  document.querySelector('nav button[data-tab="workflow"]').click();
  var override = document.getElementById("app-override");
  override.value = "";
  override.dispatchEvent(new Event("change"));
  document.getElementById("samples-clear").click();
  result.postedAfterOneClearClick = window.__posted.length;
  document.getElementById("samples-clear").click();
  result.posted = window.__posted;
  var out = document.createElement("pre");
  out.id = "kestrova-test-result";
  out.textContent = JSON.stringify(result);
  document.body.appendChild(out);
})();
</script>)JS";

// Gives an empty text when the file cannot be opened, so callers have to check for that.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream input(file, std::ios::binary);
    std::ostringstream text;
    text << input.rdbuf();
    return text.str();
}

// Replaces every occurrence from left to right. The search text must not be empty, because an
// empty match would be found again after each replacement.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A state as the application pushes it, with names that look like markup.
Json goldenState() {
    // Several values exist to be told apart later. The first microphone, the current application
    // and the first dictionary term have names made of tags, and the microphone's would set
    // window.__injected if it were parsed as HTML. Only the microphone permission is allowed, so
    // one grant button should differ from the other three.
    return Json::parse(R"JSON({
      "selectedTab": "permissions", "versionText": "1.4.2 (87)", "selectedModel": "kimi",
      "modelOptions": [{"id": "deepseek", "title": "DeepSeek"}, {"id": "kimi", "title": "Kimi"}],
      "shortcutCommand": {"title": "快速翻译", "value": "quick-translate"},
      "shortcutCommandOptions": [{"title": "快速翻译", "description": "中文 -> English", "value": "quick-translate"},
                                 {"title": "整理文本", "description": "润色", "value": "organize-text"}],
      "shortcut": {"title": "右 Alt", "recording": false},
      "interfaceLocale": "system", "resolvedInterfaceLanguage": "simplifiedChinese",
      "microphone": {"devices": [{"uid": "usb", "name": "<img src=x onerror=\"window.__injected=true\">", "isDefault": false},
                                 {"uid": "built-in", "name": "内建麦克风", "isDefault": true}],
                     "selectedUID": "usb", "selectionUID": "usb", "activeUID": "usb", "activeName": "USB",
                     "systemDefaultName": "内建麦克风", "selectionUnavailable": false},
      "outputLanguage": "simplifiedChinese", "rewriteStyle": "calm",
      "modes": [{"id": "standard", "title": "标准模式", "description": "d", "metrics": [{"label": "原意", "value": 95}]},
                {"id": "calm", "title": "冷静模式", "description": "d", "metrics": [{"label": "原意", "value": 88}]}],
      "workflows": [{"id": "social", "title": "社交发布", "promptHint": "p", "sources": "s", "isCurrentMatch": true,
                     "status": "已识别", "mode": "calm"}],
      "selectedWorkflow": "social", "currentAppName": "<b>Evil</b> App",
      "recentWorkflowRecognition": null,
      "currentAppWorkflow": {"appName": "Evil", "workflow": "social", "workflowTitle": "社交发布", "source": "manual",
                             "sourceLabel": "手动固定", "canPersist": true, "manualOverrideWorkflow": "social"},
      "dictionaryFilter": "all",
      "dictionaryTerms": [{"phrase": "<script>bad()</script>", "weight": 8, "scene": "全局", "source": "manual",
                           "state": "active", "evidenceCount": 0, "independentSessionCount": 0},
                          {"phrase": "GitHub", "weight": 9, "scene": "全局", "source": "default", "state": "default",
                           "evidenceCount": 0, "independentSessionCount": 0}],
      "permissions": [{"id": "microphone", "title": "麦克风", "detail": "d", "allowed": true, "status": "已允许"},
                      {"id": "accessibility", "title": "辅助功能", "detail": "d", "allowed": false, "status": "未允许"},
                      {"id": "inputMonitoring", "title": "输入监控", "detail": "d", "allowed": false, "status": "未允许"},
                      {"id": "screenRecording", "title": "屏幕录制", "detail": "d", "allowed": false, "status": "未允许"}],
      "appPrivacy": {"anonymousAnalytics": false, "crashReporting": false, "crashReportingAvailable": false},
      "qualityPrivacy": {"localLearningObservation": false, "remoteLearningJudge": false, "plaintextDiagnostics": false,
                         "localQualitySampling": true},
      "qualitySamples": {"sampleCount": 2, "completedEditObservationCount": 0, "encryptedBytes": 10, "retentionDays": 30,
                         "maximumSampleCount": 1000, "encryptedAtRest": true, "available": true},
      "qualitySampleOperation": null
    })JSON");
}

// Returns the first of the two paths that exists, or nothing, in which case the test is skipped.
std::optional<std::filesystem::path> chromium() {
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (std::filesystem::exists(candidate)) return std::filesystem::path(candidate);
    }
    return std::nullopt;
}

// Builds a harness page from the real index.html with the bridge at the start of the head and the
// driver at the end of the body. Chromium runs it and prints the final DOM, and the driver's
// report is read back out of that print. The checks then cover the load, the rendering of the
// state and the messages caused by the simulated user.
TEST(SettingsPageTest, ThePagePostsReadyOnlyOnceItCanReceiveStateRendersNamesAsTextAndPostsTheUsersChanges) {
    const std::optional<std::filesystem::path> browser = chromium();
    // A machine without the browser skips the test, whereas a missing resources directory or page
    // fails it.
    if (!browser) GTEST_SKIP() << "chromium is not installed";
    const Environment environment = processEnvironment();
    const auto resources = environmentValue(environment, "KESTROVA_RESOURCES_DIR");
    ASSERT_TRUE(resources) << "KESTROVA_RESOURCES_DIR is not set";
    std::string page = readFile(std::filesystem::path(*resources) / "SettingsWeb" / "index.html");
    ASSERT_FALSE(page.empty());

    // "<" is escaped so that no text of the state can end the driver's script element.
    const std::string state = replaced(goldenState().dump(), "<", "\\u003c");
    const std::size_t head = page.find("<head>");
    // Searches from the end, so the driver goes before the last closing tag even if the same text
    // occurs earlier, for instance inside a script.
    const std::size_t bodyEnd = page.rfind("</body>");
    ASSERT_NE(head, std::string::npos);
    ASSERT_NE(bodyEnd, std::string::npos);
    // The later position is filled first. Inserting the bridge before it would shift the text and
    // make bodyEnd point to the wrong place.
    page.insert(bodyEnd, replaced(driver, "STATE", state));
    // 6 is the length of "<head>", which puts the bridge ahead of everything else in the head.
    page.insert(head + 6, bridge);

    // Holds both the harness page and the browser profile, so the run does not touch the user's
    // own profile.
    TemporaryDirectory folder;
    const std::filesystem::path harness = folder / "settings.html";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the browser opens it.
    std::ofstream(harness) << page;
    ChildProcessRequest request;
    request.executable = *browser;
    // --dump-dom prints the document as it stands after its scripts have run, which is how the
    // report leaves the browser. Chromium refuses to start as root with its sandbox on, hence
    // --no-sandbox.
    request.arguments = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--user-data-dir=" + (folder / "profile").string(), "--dump-dom", "file://" + harness.string()};
    request.environment = folder.isolatedEnvironment();
    request.timeLimitSeconds = 90;
    const ChildProcessResult run = runChildProcess(request);
    ASSERT_TRUE(run.succeeded()) << run.standardError;

    // Matches only the serialized element. The driver's source is in the printed DOM too, but
    // there the id stands in an assignment and not inside a pre tag.
    const std::string marker = "<pre id=\"kestrova-test-result\">";
    const std::size_t start = run.standardOutput.find(marker);
    // The driver adds the element as its last step, so an exception anywhere in it ends here, with
    // the start of the DOM shown for diagnosis.
    ASSERT_NE(start, std::string::npos) << run.standardOutput.substr(0, 2000);
    // The first closing tag is the right one, since any "<" within the report is written as an
    // entity.
    const std::size_t end = run.standardOutput.find("</pre>", start);
    std::string text = run.standardOutput.substr(start + marker.size(), end - start - marker.size());
    // Undoes the serializer's escaping, with &amp; last. A report containing the literal text &lt;
    // is printed as &amp;lt; and must come back as &lt;, but resolving &amp; first would turn it
    // into "<".
    text = replaced(replaced(replaced(replaced(text, "&lt;", "<"), "&gt;", ">"), "&quot;", "\""), "&amp;", "&");
    const Json result = Json::parse(text);

    EXPECT_EQ(result["readyHadReceiver"], true);
    // Exactly one message at load: neither a second "ready" nor a change may be posted before the
    // state arrives.
    EXPECT_EQ(result["postedAtLoad"], Json::array({{{"type", "ready"}}}));
    EXPECT_EQ(result["activeTab"], "permissions");
    EXPECT_EQ(result["selectedNav"], Json::array({"权限与隐私"}));
    EXPECT_EQ(result["version"], "1.4.2 (87)");
    // An entry for the system default, which includes that device's name, comes before the two
    // devices in the order of the state.
    EXPECT_EQ(result["deviceOptions"],
              Json::array({"系统默认：内建麦克风", "<img src=x onerror=\"window.__injected=true\">", "内建麦克风"}));
    EXPECT_EQ(result["selectedDevice"], "usb");
    EXPECT_EQ(result["currentApp"], "<b>Evil</b> App");
    EXPECT_EQ(result["terms"], Json::array({"<script>bad()</script>", "GitHub"}));
    EXPECT_EQ(result["permissionStatuses"], Json::array({"已允许", "未允许", "未允许", "未允许"}));
    // The button is disabled where the permission is already allowed, which here is the microphone
    // alone.
    EXPECT_EQ(result["grantDisabled"], Json::array({true, false, false, false}));
    // Complements the text comparisons above: had a name been parsed as markup, an img element
    // would exist and its error handler could have set the flag.
    EXPECT_EQ(result["images"], 0);
    EXPECT_EQ(result["injected"], false);
    // One message for each of the six actions before it: language, filter, permission, term, tab
    // and override. The first click on the clear button posts nothing; only the second adds the
    // seventh message.
    EXPECT_EQ(result["postedAfterOneClearClick"], 6);
    // The arrays are compared as a whole, so order counts and extra messages fail. Choosing the
    // empty override must arrive as null, not as an empty text.
    EXPECT_EQ(result["posted"], Json::array({
                                    {{"type", "setOutputLanguage"}, {"language", "english"}},
                                    {{"type", "setDictionaryFilter"}, {"filter", "manual"}},
                                    {{"type", "requestPermission"}, {"permission", "screenRecording"}},
                                    {{"type", "addDictionaryTerm"}, {"phrase", "O’Reilly"}},
                                    {{"type", "selectTab"}, {"tab", "workflow"}},
                                    {{"type", "setAppWorkflowOverride"}, {"workflow", nullptr}},
                                    {{"type", "clearQualitySamples"}},
                                }));
}

} // namespace
} // namespace kestrova::testing
