// The per-request context of every model call and of every lookup that depends on where the user is typing: which
// application and field the text is for, whether the user acts on selected text, and which personal dictionary
// applies. An immutable value; the derived members resolve the workflow afresh on every read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "KestrovaCore/Dictionary/VoicePersonalDictionary.h"
#include "KestrovaCore/Rewriting/VoiceAppWorkflow.h"

namespace kestrova {

class VoiceRewriteContext {
public:
    static constexpr std::size_t focusedTextPreviewLimit = 700;

    // Texts are trimmed (blank ones become absent), the browser domain is lower-cased, and the preview is cut to
    // 700 characters plus "..." with plain line feeds.
    VoiceRewriteContext(std::optional<std::string> sessionID, std::optional<std::string> sourceApplicationName,
                        std::optional<std::string> sourceApplicationBundleIdentifier,
                        std::optional<std::string> browserDomain, std::optional<std::string> focusedElementRole,
                        std::optional<std::string> focusedElementDescription,
                        std::optional<std::string> focusedTextPreview, bool selectedTextMode,
                        VoicePersonalDictionary personalDictionary);

    const std::optional<std::string>& sessionID() const { return sessionID_; }
    const std::optional<std::string>& sourceApplicationName() const { return sourceApplicationName_; }
    const std::optional<std::string>& sourceApplicationBundleIdentifier() const {
        return sourceApplicationBundleIdentifier_;
    }
    const std::optional<std::string>& browserDomain() const { return browserDomain_; }
    const std::optional<std::string>& focusedElementRole() const { return focusedElementRole_; }
    const std::optional<std::string>& focusedElementDescription() const { return focusedElementDescription_; }
    const std::optional<std::string>& focusedTextPreview() const { return focusedTextPreview_; }
    bool selectedTextMode() const { return selectedTextMode_; }
    const VoicePersonalDictionary& personalDictionary() const { return personalDictionary_; }

    VoiceRewriteContext removingFocusedTextPreview() const;
    // Replaces the session identifier (none clears it) and, when one is given, the browser domain.
    VoiceRewriteContext withSessionMetadata(std::optional<std::string> sessionID,
                                            std::optional<std::string> browserDomain) const;

    // Derived members, computed on every read (the workflow hook may have changed meanwhile).
    VoiceAppWorkflow applicationWorkflow() const;
    VoiceApplicationRewriteProfile applicationProfile() const;
    // "domain:", "bundle:", "app:" keys where present, always ending with the "workflow:" key.
    std::vector<std::string> hotwordContextKeys() const;
    // The first of hotwordContextKeys; never empty.
    std::string hotwordContextKey() const;
    // "app|bundle|workflow|selected_text or normal_input|dictionary_terms_N or no_dictionary".
    std::string diagnosticsSummary() const;
    // The context block that prompts embed (Chinese labels, no trailing line break).
    std::string promptBlock() const;

    bool operator==(const VoiceRewriteContext&) const = default;

private:
    std::optional<std::string> sessionID_;
    std::optional<std::string> sourceApplicationName_;
    std::optional<std::string> sourceApplicationBundleIdentifier_;
    std::optional<std::string> browserDomain_;
    std::optional<std::string> focusedElementRole_;
    std::optional<std::string> focusedElementDescription_;
    std::optional<std::string> focusedTextPreview_;
    bool selectedTextMode_ = false;
    VoicePersonalDictionary personalDictionary_;
};

} // namespace kestrova
