/*
 * Builds small RSS documents in memory and checks both halves of an update lookup:
 * UpdateFeed::parse turns text into items or throws UpdateFeedError, and
 * UpdateFeed::newestApplicableItem picks at most one item for a running version. The two helpers
 * nest: item() writes one entry whose default arguments make it eligible, and feed() wraps entries
 * in the rss and channel elements. Selection cases go through parse first, so they depend on its
 * reading of the enclosure attributes too.
 */
#include <gtest/gtest.h>

#include <string>

#include "KestrovaPlatform/SoftwareUpdate/UpdateFeed.h"

namespace kestrova {
namespace {

// The arguments go into the XML unescaped, so a quote, `<` or `&` in one would break the document.
// A case overrides just the argument it is about and keeps eligible values for the rest.
std::string item(const std::string& version, const std::string& url = "https://u.example.com/k.deb",
                 const std::string& type = UpdateFeed::packageType, const std::string& length = "1000",
                 const std::string& signature = "c2ln") {
    return "<item><title>Kestrova " + version + "</title><pubDate>Tue, 15 Dec 2026 10:00:00 +0000</pubDate>"
           "<u:version>" + version + "</u:version><u:shortVersionString>" + version + "</u:shortVersionString>"
           "<description><![CDATA[Fixes & more]]></description>"
           "<enclosure url=\"" + url + "\" length=\"" + length + "\" type=\"" + type + "\" u:edSignature=\"" +
           signature + "\"/></item>";
}

// Binds the `u:` prefix that item() uses; an item on its own would have an undeclared namespace
// prefix.
std::string feed(const std::string& items) {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:u=\"https://kestrova.app/xml-namespaces/update\">"
           "<channel><title>Kestrova</title>" + items + "</channel></rss>";
}

TEST(UpdateFeed, ReadsItemsWithTheirEnclosures) {
    // The second item has neither a title nor version elements. Its `other:` prefix is declared
    // after its use, which XML allows because a declaration covers its whole element.
    const auto items = UpdateFeed::parse(feed(item("0.2.0-1") +
                                              "<item><enclosure url=\"https://u.example.com/b.deb\" length=\"5\" "
                                              "type=\"t\" other:version=\"0.3.0\" xmlns:other=\"urn:o\"/></item>"));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].version, "0.2.0-1");
    EXPECT_EQ(items[0].shortVersion, "0.2.0-1");
    EXPECT_EQ(items[0].title, "Kestrova 0.2.0-1");
    // CDATA lets the bare `&` stand in the document, and it must arrive as plain text.
    EXPECT_EQ(items[0].description, "Fixes & more");
    ASSERT_TRUE(items[0].enclosure);
    EXPECT_EQ(items[0].enclosure->url, "https://u.example.com/k.deb");
    EXPECT_EQ(items[0].enclosure->length, 1000u);
    EXPECT_EQ(items[0].enclosure->type, UpdateFeed::packageType);
    EXPECT_EQ(items[0].enclosure->edSignature, "c2ln");
    // The version as an attribute of the enclosure, in any namespace.
    EXPECT_EQ(items[1].version, "0.3.0");
    EXPECT_EQ(items[1].shortVersion, "0.3.0");
}

TEST(UpdateFeed, RefusesWhatIsNotAFeed) {
    // From no document at all, through broken XML, to well-formed XML with the wrong root or no
    // channel, and last one byte over the size limit.
    const std::string cases[] = {
        "",
        "not xml",
        "<rss><channel>",
        "<feed><entry/></feed>",
        "<rss version=\"2.0\"></rss>",
        std::string(UpdateFeed::maximumSize + 1, ' '),
    };
    for (const std::string& document : cases) {
        EXPECT_THROW(UpdateFeed::parse(document), UpdateFeedError) << document.substr(0, 40);
    }
}

TEST(UpdateFeed, NeverLoadsExternalEntities) {
    // An expanded entity would put a local file's text into the title and description. Two
    // outcomes pass: an UpdateFeedError, or one item with both fields empty.
    const std::string document =
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY secret SYSTEM \"file:///etc/hostname\">]>"
        "<rss version=\"2.0\"><channel><item><title>&secret;</title><description>&secret;</description>"
        "</item></channel></rss>";
    std::vector<UpdateFeedItem> items;
    try {
        items = UpdateFeed::parse(document);
    } catch (const UpdateFeedError&) {
        return;  // refusing the document is as good
    }
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, "");
    EXPECT_EQ(items[0].description, "");
}

TEST(UpdateFeed, ChoosesTheNewestPackageAboveTheRunningVersion) {
    struct Case {
        const char* name;
        std::string items;
        const char* running;
        std::optional<std::string> expected;
    };
    // Versions compare as Debian ones: 0.10.0 beats 0.9.0 because 10 > 9 as numbers, `~` sorts
    // before the end of the string, and epoch 1 beats the implied epoch 0 of 9.9. Where an
    // ineligible 0.3.0 stands beside 0.2.0, the expected 0.2.0 shows that skipping moves on to the
    // next item instead of giving up.
    const Case cases[] = {
        {"nothing newer", item("0.1.0") + item("0.0.9"), "0.1.0", std::nullopt},
        {"newest of several, in any order", item("0.2.0") + item("0.10.0") + item("0.9.0"), "0.1.0", "0.10.0"},
        {"a revision counts", item("0.1.0-2"), "0.1.0-1", "0.1.0-2"},
        {"a pre-release sorts before its release", item("0.2.0~rc1"), "0.2.0", std::nullopt},
        {"an epoch wins", item("1:0.0.1") + item("9.9"), "0.1.0", "1:0.0.1"},
        {"another type is skipped", item("0.3.0", "https://u.example.com/k.rpm", "application/x-rpm") + item("0.2.0"),
         "0.1.0", "0.2.0"},
        {"plain http elsewhere is skipped", item("0.3.0", "http://u.example.com/k.deb") + item("0.2.0"), "0.1.0",
         "0.2.0"},
        {"http to 127.0.0.1 is taken", item("0.3.0", "http://127.0.0.1:9/k.deb"), "0.1.0", "0.3.0"},
        {"no length is skipped", item("0.3.0", "https://u.example.com/k.deb", UpdateFeed::packageType, "0"),
         "0.1.0", std::nullopt},
        {"a length that is not a number is skipped",
         item("0.3.0", "https://u.example.com/k.deb", UpdateFeed::packageType, "12abc"), "0.1.0", std::nullopt},
        {"no signature is skipped",
         item("0.3.0", "https://u.example.com/k.deb", UpdateFeed::packageType, "10", ""), "0.1.0", std::nullopt},
        {"an invalid version is skipped", item("latest") + item("0.2.0"), "0.1.0", "0.2.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chosen = UpdateFeed::newestApplicableItem(UpdateFeed::parse(feed(c.items)), c.running);
        // Also guards the dereference of `expected` below. A mismatch here ends the whole test, so
        // later cases do not run.
        ASSERT_EQ(chosen.has_value(), c.expected.has_value());
        if (chosen) {
            EXPECT_EQ(chosen->version, *c.expected);
        }
    }
}

} // namespace
} // namespace kestrova
