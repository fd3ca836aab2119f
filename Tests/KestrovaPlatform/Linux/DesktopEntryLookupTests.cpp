/*
 * Checks how a running program's identity is matched to a desktop entry file. Each test writes
 * small entry files into a temporary user and system data folder, then looks a program up across
 * both and checks the file ID and name found, or that nothing was.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "KestrovaPlatform/Linux/Internal/DesktopEntryLookup.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova::linuxdesktop {
namespace {

class DesktopEntryLookupTest : public ::testing::Test {
protected:
    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // any lookup reads it.
    void write(const std::filesystem::path& dataDir, const std::string& relative, const std::string& contents) {
        const auto file = dataDir / "applications" / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << contents;
    }
    std::filesystem::path user() { return temp_.path() / "user"; }
    std::filesystem::path system() { return temp_.path() / "system"; }
    // Folder order is precedence: the user folder comes first and wins for an ID found in both.
    // The first test never creates it, so the lookup has to cope with a missing folder.
    std::optional<DesktopEntry> find(ProgramIdentity program) { return findDesktopEntry(program, {user(), system()}); }

    kestrova::testing::TemporaryDirectory temp_;
};

TEST_F(DesktopEntryLookupTest, FindsTheEntryByEachRuleInOrder) {
    write(system(), "org.xfce.mousepad.desktop", "[Desktop Entry]\nType=Application\nName=Mousepad\nName[de]=Editor\nExec=mousepad %U\n");
    // A decoy: it runs the same program as the Mousepad entry but with an argument of its own, so
    // it must not be picked for it.
    write(system(), "org.xfce.mousepad-settings.desktop", "[Desktop Entry]\nName=Settings\nExec=mousepad --preferences\n");
    write(system(), "term.desktop", "[Desktop Entry]\nName=Terminal\nStartupWMClass=XTerm\nExec=xterm\n");
    write(system(), "org.example.Announced.desktop", "[Desktop Entry]\nName=Announced\nExec=other\n");
    write(system(), "runner.desktop", "[Desktop Entry]\nName=Runner\nExec=/opt/tools/runit %F\n");
    write(system(), "vendor/tool.desktop", "[Desktop Entry]\nName=Vendor Tool\nExec=vendortool --flag\n");

    struct Case {
        const char* name;
        ProgramIdentity program;
        std::optional<std::string> fileID;
        std::optional<std::string> displayName;
    };
    // The expected ID is the file name without its extension, with subfolders joined by a dash:
    // vendor/tool.desktop becomes vendor-tool. For runit, the lookup drops the /opt/tools/ path
    // and the %F field code from Exec before comparing. By contrast, --flag is a real argument, so
    // vendortool finds nothing.
    const Case cases[] = {
        {"idSuffix", {std::nullopt, "Mousepad", "mousepad", "mousepad"}, "org.xfce.mousepad", "Mousepad"},
        {"announcedID", {"org.example.Announced", "Whatever", "whatever", "other"}, "org.example.Announced", "Announced"},
        {"windowClass", {std::nullopt, "XTerm", "xterm", "xterm-bin"}, "term", "Terminal"},
        {"execWithFieldCodes", {std::nullopt, std::nullopt, std::nullopt, "runit"}, "runner", "Runner"},
        {"subfolderJoinedWithDash", {std::nullopt, std::nullopt, "vendor-tool", "x"}, "vendor-tool", "Vendor Tool"},
        {"execWithOwnArgumentsIsNoMatch", {std::nullopt, std::nullopt, std::nullopt, "vendortool"}, std::nullopt, std::nullopt},
        {"nothing", {std::nullopt, std::nullopt, std::nullopt, "unknown"}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entry = find(c.program);
        // Comparing presence first keeps the dereferences below valid; cases that expect no entry
        // end at the continue.
        ASSERT_EQ(entry.has_value(), c.fileID.has_value());
        if (!entry) continue;
        EXPECT_EQ(entry->fileID, *c.fileID);
        EXPECT_EQ(entry->name, c.displayName);
    }
}

TEST_F(DesktopEntryLookupTest, AnEarlierFolderShadowsAndHiddenEntriesAreSkipped) {
    write(system(), "editor.desktop", "[Desktop Entry]\nName=System Editor\nExec=editor\n");
    write(user(), "editor.desktop", "[Desktop Entry]\nName=My Editor\nExec=editor\n");
    write(system(), "ghost.desktop", "[Desktop Entry]\nName=Ghost\nNoDisplay=true\nExec=ghost\n");
    // This entry has no Exec line, so it can affect the lookup of gone only through its file ID.
    write(user(), "gone.desktop", "[Desktop Entry]\nName=Gone\nHidden=true\n");
    write(system(), "gone.desktop", "[Desktop Entry]\nName=Gone Too\nExec=gone\n");

    auto editor = find({std::nullopt, std::nullopt, std::nullopt, "editor"});
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->name, "My Editor");
    EXPECT_FALSE(find({std::nullopt, std::nullopt, std::nullopt, "ghost"}));
    // The user's hidden entry removes the system one of the same id.
    EXPECT_FALSE(find({std::nullopt, std::nullopt, std::nullopt, "gone"}));
}

} // namespace
} // namespace kestrova::linuxdesktop
