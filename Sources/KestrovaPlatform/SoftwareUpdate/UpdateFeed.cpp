/*
 * Turns feed text into release items and picks the one to offer. parse checks size and structure
 * and is strict about the document but lenient about items: parseItem leaves fields empty or zero
 * when they are missing or malformed. newestApplicableItem then relies on those empty values to
 * pass over unusable items, so the two functions must agree on what marks an item as unfit.
 */
#include "KestrovaPlatform/SoftwareUpdate/UpdateFeed.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <cstring>
#include <memory>

#include "KestrovaPlatform/Base/ASCII.h"
#include "KestrovaPlatform/Network/URL.h"
#include "KestrovaPlatform/SoftwareUpdate/DebianVersion.h"

namespace kestrova {
namespace {

using Document = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

// The type is tested first because text and comment nodes sit among the elements. libxml2 keeps a
// declared namespace prefix apart from the name, so "update:version" matches "version".
bool named(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// libxml2 allocates the returned text and the caller must release it with xmlFree; the trimmed
// copy is made before that.
std::string textOf(xmlNode* node) {
    xmlChar* content = xmlNodeGetContent(node);
    if (!content) return {};
    std::string text = ascii::trimmed(reinterpret_cast<const char*>(content));
    xmlFree(content);
    return text;
}

// An attribute by local name, in any namespace or none.
std::optional<std::string> attribute(const xmlNode* node, const char* name) {
    for (const xmlAttr* attr = node->properties; attr; attr = attr->next) {
        if (std::strcmp(reinterpret_cast<const char*>(attr->name), name) != 0) continue;
        xmlChar* value = xmlNodeListGetString(node->doc, attr->children, 1);
        // An attribute that is present but empty can come back as null and becomes an empty
        // string, while a missing attribute gives nullopt.
        std::string text = value ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
        return text;
    }
    return std::nullopt;
}

// Takes plain decimal digits and nothing else: "1234" gives 1234, while "12 kB" stops before the
// end and is refused, as are a sign, an empty text and a number too large for 64 bits.
std::optional<std::uint64_t> parseLength(const std::string& text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [rest, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || rest != end || text.empty()) return std::nullopt;
    return value;
}

// When an element is repeated the last one counts, except for the enclosure, where the first is
// kept.
UpdateFeedItem parseItem(xmlNode* item) {
    UpdateFeedItem result;
    std::string enclosureVersion, enclosureShortVersion;
    for (xmlNode* child = item->children; child; child = child->next) {
        if (named(child, "title")) result.title = textOf(child);
        else if (named(child, "pubDate")) result.publicationDate = textOf(child);
        else if (named(child, "version")) result.version = textOf(child);
        else if (named(child, "shortVersionString")) result.shortVersion = textOf(child);
        else if (named(child, "releaseNotesLink")) result.releaseNotesLink = textOf(child);
        else if (named(child, "description")) result.description = textOf(child);
        else if (named(child, "enclosure") && !result.enclosure) {
            UpdateEnclosure enclosure;
            enclosure.url = attribute(child, "url").value_or("");
            enclosure.type = attribute(child, "type").value_or("");
            enclosure.edSignature = attribute(child, "edSignature").value_or("");
            // A missing or unreadable length becomes 0, which newestApplicableItem treats as no
            // offer.
            enclosure.length = parseLength(attribute(child, "length").value_or("")).value_or(0);
            enclosureVersion = attribute(child, "version").value_or("");
            enclosureShortVersion = attribute(child, "shortVersionString").value_or("");
            result.enclosure = std::move(enclosure);
        }
    }
    if (result.version.empty()) result.version = enclosureVersion;
    if (result.shortVersion.empty()) result.shortVersion = enclosureShortVersion;
    // The order of these fallbacks matters: the enclosure's version steps in for an empty one
    // before validity is tested, and the display version is filled in last, so an invalid version
    // is never copied into it.
    if (!debianVersion::isValid(result.version)) result.version.clear();
    if (result.shortVersion.empty()) result.shortVersion = result.version;
    return result;
}

bool acceptableDownloadURL(const std::string& text) {
    const std::optional<URL> url = URL::parse(text);
    if (!url) return false;
    return url->scheme() == "https" || (url->scheme() == "http" && url->host() == "127.0.0.1");
}

} // namespace

std::vector<UpdateFeedItem> UpdateFeed::parse(std::string_view document) {
    if (document.size() > maximumSize) {
        throw UpdateFeedError("the update feed is larger than " + std::to_string(maximumSize) + " bytes");
    }
    // No network, no entity expansion, no DTD loading: the feed is outside input.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    // The size check above also keeps this cast to int within range. The smart pointer frees the
    // document on the throwing paths below, and the items hold copies of its text.
    Document doc(xmlReadMemory(document.data(), static_cast<int>(document.size()), "feed.xml", nullptr, options),
                 &xmlFreeDoc);
    if (!doc) throw UpdateFeedError("the update feed is not well-formed XML");
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || !named(root, "rss")) throw UpdateFeedError("the update feed is not an RSS document");
    xmlNode* channel = nullptr;
    for (xmlNode* child = root->children; child && !channel; child = child->next) {
        if (named(child, "channel")) channel = child;
    }
    if (!channel) throw UpdateFeedError("the update feed has no channel");
    std::vector<UpdateFeedItem> items;
    for (xmlNode* child = channel->children; child; child = child->next) {
        if (named(child, "item")) items.push_back(parseItem(child));
    }
    return items;
}

std::optional<UpdateFeedItem> UpdateFeed::newestApplicableItem(const std::vector<UpdateFeedItem>& items,
                                                                 std::string_view runningVersion) {
    const UpdateFeedItem* newest = nullptr;
    for (const UpdateFeedItem& item : items) {
        // debianVersion::compare is reached just for items whose version parseItem found valid.
        if (item.version.empty() || !item.enclosure) continue;
        const UpdateEnclosure& enclosure = *item.enclosure;
        if (enclosure.type != packageType || enclosure.length == 0 || enclosure.edSignature.empty() ||
            !acceptableDownloadURL(enclosure.url)) {
            continue;
        }
        // An equal version is not an update. If the running version is not a valid Debian version,
        // this filter is skipped and the highest usable item is chosen.
        if (debianVersion::isValid(runningVersion) && debianVersion::compare(item.version, runningVersion) <= 0) {
            continue;
        }
        // The strict comparison keeps the earlier of two items with equal versions. Running
        // 0.2.0-1 with items 0.2.0-1, 0.3.0-1 and 0.2.5-1 gives 0.3.0-1, whatever their order.
        if (!newest || debianVersion::compare(item.version, newest->version) > 0) newest = &item;
    }
    if (!newest) return std::nullopt;
    return *newest;
}

} // namespace kestrova
