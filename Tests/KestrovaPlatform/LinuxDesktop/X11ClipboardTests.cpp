#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "DesktopFixture.h"
#include "KestrovaPlatform/Linux/X11Clipboard.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

using desktoptesting::eventually;

// Two clients: `user_` plays another application the user copies from, `ours_` is Kestrova's clipboard.
class X11ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        KESTROVA_REQUIRE_DESKTOP();
        user_ = X11Clipboard::connect();
        ours_ = X11Clipboard::connect();
        ASSERT_TRUE(user_ && ours_);
    }

    static PasteboardItem item(std::vector<std::pair<std::string, std::string>> representations) {
        PasteboardItem result;
        for (auto& [type, data] : representations) result.representations.emplace_back(type, data);
        return result;
    }

    std::unique_ptr<X11Clipboard> user_;
    std::unique_ptr<X11Clipboard> ours_;
};

TEST_F(X11ClipboardTest, TheUsersMultiTypeItemIsReadPastedOverAndPutBackWithEveryType) {
    const std::vector<PasteboardItem> copied{item({{std::string(pasteboardTypeString), "user text \xC3\xA9 \xF0\x9F\x98\x80"},
                                                   {"text/html", "<b>user</b>"},
                                                   {"application/x-kestrova-test", std::string("\x00\x01\xFF", 3)}})};
    user_->clearContents();
    ASSERT_TRUE(user_->writeObjects(copied));

    const auto snapshot = ours_->pasteboardItems();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(*snapshot, copied);
    EXPECT_EQ(ours_->string(), "user text \xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(ours_->string("text/html"), "<b>user</b>");

    // The paste: the other client reads our text, marked as a secret for clipboard managers.
    ours_->clearContents();
    ASSERT_TRUE(ours_->setString("dictated \xE4\xBD\xA0\xE5\xA5\xBD"));
    EXPECT_EQ(ours_->fetchCount(), 0);
    EXPECT_EQ(user_->string(), "dictated \xE4\xBD\xA0\xE5\xA5\xBD");
    EXPECT_EQ(user_->string("x-kde-passwordManagerHint"), "secret");
    EXPECT_GE(ours_->fetchCount().value_or(0), 1);

    // The restore: the user's own item with every type, and no secret mark.
    ours_->clearContents();
    ASSERT_TRUE(ours_->writeObjects(*snapshot));
    EXPECT_EQ(user_->pasteboardItems(), copied);
    EXPECT_EQ(user_->string("x-kde-passwordManagerHint"), std::nullopt);
}

TEST_F(X11ClipboardTest, TheChangeCountMovesOnceForEachNewOwner) {
    const std::int64_t start = ours_->changeCount();
    user_->clearContents();
    EXPECT_EQ(ours_->changeCount(), start + 1);
    const std::int64_t ownCount = ours_->clearContents();
    EXPECT_EQ(ownCount, start + 2);
    // Our own ownership is counted once, not again when its notification arrives.
    EXPECT_EQ(ours_->changeCount(), ownCount);
    EXPECT_EQ(ours_->changeCount(), ownCount);
    // Writes after taking ownership are not new owners.
    ASSERT_TRUE(ours_->setString("x"));
    EXPECT_EQ(ours_->changeCount(), ownCount);
    // Another owner took it: our writes are refused until we clear again.
    user_->clearContents();
    EXPECT_EQ(ours_->changeCount(), ownCount + 1);
    EXPECT_FALSE(ours_->setString("late"));
}

TEST_F(X11ClipboardTest, LargeDataCrossesInIncrementalStepsBothWays) {
    std::string large;
    for (int index = 0; large.size() < 1'200'000; ++index) large += "line " + std::to_string(index) + " \xC3\xA9\n";
    user_->clearContents();
    ASSERT_TRUE(user_->setString(large));
    EXPECT_EQ(ours_->string(), large);

    ours_->clearContents();
    ASSERT_TRUE(ours_->setString(large));
    EXPECT_EQ(user_->string(), large);
}

// A program of another toolkit: xclip reads what we own, and owns what we read.
TEST_F(X11ClipboardTest, AnotherProgramReadsOurTextAndWeReadItsTypes) {
    kestrova::testing::TemporaryDirectory temp;
    const auto output = temp / "out.txt";
    std::string large(400'000, 'k');
    large += "\xF0\x9F\x98\x80";
    ours_->clearContents();
    ASSERT_TRUE(ours_->setString(large));
    const std::string read = "xclip -selection clipboard -o -t UTF8_STRING > '" + output.string() + "'";
    ASSERT_EQ(std::system(read.c_str()), 0);
    std::stringstream contents;
    contents << std::ifstream(output).rdbuf();
    EXPECT_EQ(contents.str(), large);

    const auto input = temp / "in.html";
    std::ofstream(input) << "<i>from xclip</i>";
    const std::string own = "xclip -selection clipboard -t text/html -i '" + input.string() + "'";
    ASSERT_EQ(std::system(own.c_str()), 0);
    EXPECT_TRUE(eventually([&] { return ours_->string("text/html") == "<i>from xclip</i>"; }));
    auto items = ours_->pasteboardItems();
    ASSERT_TRUE(items && items->size() == 1);
    EXPECT_EQ(items->front().representations.front(),
              (std::pair<std::string, std::optional<std::string>>{"text/html", "<i>from xclip</i>"}));
    // Taking the clipboard back ends xclip.
    ours_->clearContents();
}

} // namespace
} // namespace kestrova
