/*
 * Checks the two steps of verifying a package: parsePublicKey turns base64 text into a key or an
 * empty result, and verify takes the package bytes, a base64 signature and that key. Bad input of
 * either kind must come back as a plain refusal, not as an exception.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KestrovaPlatform/Base/Base64.h"
#include "KestrovaPlatform/SoftwareUpdate/UpdateSignature.h"
#include "Support/UpdateSigningKey.h"

namespace kestrova {
namespace {

TEST(UpdateSignature, AcceptsOnlyThePublishersSignatureOfTheseBytes) {
    const testing::UpdateSigningKey publisher, stranger;
    const auto key = updateSignature::parsePublicKey(publisher.publicKeyText());
    ASSERT_TRUE(key);
    const std::string package = "!<arch>\ndebian-binary   a package";
    std::string tampered = package;
    // Flips the lowest bit of the last byte, `e` to `d`, so the length stays the same and only the
    // content differs.
    tampered.back() ^= 1;

    struct Case {
        const char* name;
        std::string data;
        std::string signature;
        bool accepted;
    };
    // Each refused row departs from the first in one input, either the data or the signature.
    const Case cases[] = {
        {"the publisher's signature", package, publisher.sign(package), true},
        {"one byte changed", tampered, publisher.sign(package), false},
        {"cut short", package.substr(0, package.size() - 1), publisher.sign(package), false},
        {"another key's signature", package, stranger.sign(package), false},
        {"no signature", package, "", false},
        {"not base64", package, "%%%", false},
        {"a truncated signature", package, publisher.sign(package).substr(0, 40), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(updateSignature::verify(c.data, c.signature, *key), c.accepted) << c.name;
    }
}

TEST(UpdateSignature, ReadsOnlyA32ByteBase64Key) {
    EXPECT_FALSE(updateSignature::parsePublicKey(""));
    EXPECT_FALSE(updateSignature::parsePublicKey("\n"));
    EXPECT_FALSE(updateSignature::parsePublicKey(base64::encode(std::string(31, 'k'))));
    EXPECT_FALSE(updateSignature::parsePublicKey("not a key"));
    // Whitespace around the key is ignored, but the decoded length must be exactly 32 bytes; 31 is
    // refused above.
    EXPECT_TRUE(updateSignature::parsePublicKey("  " + base64::encode(std::string(32, 'k')) + "\n"));
}

} // namespace
} // namespace kestrova
