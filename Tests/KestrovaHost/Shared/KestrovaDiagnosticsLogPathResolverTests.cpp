/*
 * Checks how the text of an environment variable becomes a log path, and which path results when
 * several variables are set. The first two tests give raw strings to configuredURL, which trims,
 * expands a tilde, makes the path absolute and resolves dot components. The last test works one
 * level up, with configuredLogsDirectory and logFile, where a blank value must behave like an
 * unset one. The table tests copy their base environment for each row, so an override cannot leak
 * into the next row.
 */
#include <gtest/gtest.h>

#include <pwd.h>

#include "KestrovaHost/Shared/KestrovaDiagnosticsLogPathResolver.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

TEST(DiagnosticsLogPathResolver, ConfiguredURLTrimsExpandsAndStandardises) {
    testing::TemporaryDirectory folder;
    Environment environment = folder.isolatedEnvironment();
    const fs::path home = environment.at("HOME");
    const fs::path current = fs::current_path();
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::optional<fs::path> expected;
    };
    // Expansion comes before the dot components are resolved: "~/state/../Logs/./x" becomes
    // home/state/../Logs/./x and then home/Logs/x. A tilde with an unknown user stays literal, so
    // that text is then an ordinary relative path and lands under the current folder.
    const Case cases[] = {
        {"unset", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt},
        {"blanks and line breaks only", " \t\n\r\u3000", std::nullopt},
        {"absolute path", "/var/tmp/Shortcut.jsonl", fs::path("/var/tmp/Shortcut.jsonl")},
        {"surrounding blanks trimmed", "  /var/tmp/a.jsonl \n", fs::path("/var/tmp/a.jsonl")},
        {"dot components resolved", "/var/tmp/./logs/../a.jsonl", fs::path("/var/tmp/a.jsonl")},
        {"tilde alone", "~", home},
        {"tilde with dot-dot components", "~/state/../Logs/./x", home / "Logs/x"},
        {"trailing separator dropped", "/var/tmp/logs/", fs::path("/var/tmp/logs")},
        {"relative to the current folder", "logs/a.jsonl", current / "logs/a.jsonl"},
        {"unknown user left as written", "~no-such-user-kestrova/a", current / "~no-such-user-kestrova/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Environment env = environment;
        // The unset row adds no key while the empty row stores an empty string, so both ways of
        // having no value are covered.
        if (c.value) env["KESTROVA_REWRITE_LOG_PATH"] = *c.value;
        EXPECT_EQ(KestrovaDiagnosticsLogPathResolver::configuredURL("KESTROVA_REWRITE_LOG_PATH", env), c.expected);
    }
}

TEST(DiagnosticsLogPathResolver, TildeWithAUserNameUsesThatUsersHome) {
    const passwd* root = ::getpwuid(0);
    if (root == nullptr || root->pw_name == nullptr) GTEST_SKIP() << "no password entry for uid 0";
    // HOME deliberately differs from root's home: a resolver that expanded every tilde through
    // HOME would produce a path under /somewhere/else and fail here.
    const Environment environment{{"HOME", "/somewhere/else"}, {"X", std::string("~") + root->pw_name + "/logs"}};
    EXPECT_EQ(KestrovaDiagnosticsLogPathResolver::configuredURL("X", environment), fs::path(root->pw_dir) / "logs");
}

TEST(DiagnosticsLogPathResolver, LogsDirectoryAndLogFileFollowTheOverrides) {
    testing::TemporaryDirectory folder;
    const Environment base = folder.isolatedEnvironment();
    const fs::path stateLogs = fs::path(base.at("XDG_STATE_HOME")) / "Kestrova/Logs";
    struct Case {
        const char* name;
        Environment overrides;
        fs::path logsDirectory;
        fs::path shortcutFile;
    };
    // The file variable affects the file alone. With both variables set, the logs directory is
    // still /var/tmp/k although the log goes to /var/tmp/own.log.
    const Case cases[] = {
        {"no overrides", {}, stateLogs, stateLogs / "Shortcut.jsonl"},
        {"blank logs folder counts as unset", {{"KESTROVA_LOGS_DIR", "   "}}, stateLogs, stateLogs / "Shortcut.jsonl"},
        {"logs folder set", {{"KESTROVA_LOGS_DIR", "/var/tmp/k"}}, "/var/tmp/k", "/var/tmp/k/Shortcut.jsonl"},
        {"own variable names the file and wins",
         {{"KESTROVA_LOGS_DIR", "/var/tmp/k"}, {"KESTROVA_SHORTCUT_LOG_PATH", "/var/tmp/own.log"}},
         "/var/tmp/k",
         "/var/tmp/own.log"},
        {"blank own variable falls back", {{"KESTROVA_SHORTCUT_LOG_PATH", " \n"}}, stateLogs,
         stateLogs / "Shortcut.jsonl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Environment env = base;
        for (const auto& [key, value] : c.overrides) env[key] = value;
        EXPECT_EQ(KestrovaDiagnosticsLogPathResolver::configuredLogsDirectory(env), c.logsDirectory);
        EXPECT_EQ(KestrovaDiagnosticsLogPathResolver::logFile("KESTROVA_SHORTCUT_LOG_PATH", "Shortcut.jsonl", env),
                  c.shortcutFile);
    }
}

} // namespace
} // namespace kestrova
