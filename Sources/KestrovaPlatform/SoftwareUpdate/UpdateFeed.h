// The update feed: an RSS 2.0 document whose channel lists releases as items. Each item names its Debian package
// version and the package itself as an enclosure with its URL, length in bytes, type and Ed25519 signature:
//
//   <rss version="2.0" xmlns:update="https://kestrova.app/xml-namespaces/update">
//     <channel><item>
//       <title>Kestrova 0.2.0</title>
//       <pubDate>Tue, 15 Dec 2026 10:00:00 +0000</pubDate>
//       <update:version>0.2.0-1</update:version>
//       <update:shortVersionString>0.2.0</update:shortVersionString>
//       <update:releaseNotesLink>https://…/0.2.0.html</update:releaseNotesLink>
//       <description>What changed, as text.</description>
//       <enclosure url="https://…/kestrova_0.2.0-1_amd64.deb" length="1234"
//                  type="application/vnd.debian.binary-package" update:edSignature="<base64>"/>
//     </item></channel>
//   </rss>
//
// The update elements and attributes are matched by local name, whatever namespace prefix a feed gives them, and
// "version" may also stand as an attribute of the enclosure, as such feeds commonly write it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

class UpdateFeedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct UpdateEnclosure {
    std::string url;
    std::uint64_t length = 0;
    std::string type;
    std::string edSignature;  // base64
};

struct UpdateFeedItem {
    std::string title;
    std::string version;       // the Debian package version
    std::string shortVersion;  // for people; the version when the feed gives none
    std::string publicationDate;
    std::string releaseNotesLink;
    std::string description;
    std::optional<UpdateEnclosure> enclosure;
};

struct UpdateFeed {
    // Larger documents are refused before they are parsed.
    static constexpr std::size_t maximumSize = 1024 * 1024;
    static constexpr const char* packageType = "application/vnd.debian.binary-package";

    // The items in document order. Throws UpdateFeedError when the text is too large, not well-formed XML or not
    // an RSS document with a channel. Items without a valid version are kept with an empty version (and never
    // chosen). No external entity or DTD is loaded.
    static std::vector<UpdateFeedItem> parse(std::string_view document);

    // The item with the highest version above `runningVersion` among those offering a Debian package (the
    // package type, a positive length, an https URL or an http one to 127.0.0.1, and a signature); none when no
    // item is newer.
    static std::optional<UpdateFeedItem> newestApplicableItem(const std::vector<UpdateFeedItem>& items,
                                                              std::string_view runningVersion);
};

} // namespace kestrova
