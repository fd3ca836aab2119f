// The rewrite style the user chose per workflow, kept in the user defaults as a dictionary from workflow identifier
// (as given) to style raw value, with built-in defaults for four of the five workflows.
//
// Every operation reads the stored value afresh; writes replace the whole dictionary, so writers belong on one
// thread. Nothing reports an error: a value that is not a text-to-text dictionary reads as empty, and a write the
// defaults cannot persist is reported on the console and left to the defaults.
#pragma once

#include <memory>
#include <string>

#include "KestrovaCore/Rewriting/VoiceRewriteStyle.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova {

class VoiceWorkflowRewriteStyleStore {
public:
    static constexpr const char* standardKey = "workflowRewriteStyles";

    VoiceWorkflowRewriteStyleStore(std::shared_ptr<UserDefaults> defaults, std::string key);

    const std::string& key() const { return key_; }

    // The stored style when its value is exactly one of the four raw values; otherwise standard for
    // "agent-collaboration", "email-reply" and "work-chat", socialExpert for "social", and `defaultStyle` for
    // "general" and any other identifier.
    VoiceRewriteStyle style(const std::string& workflowIdentifier, VoiceRewriteStyle defaultStyle) const;
    // The identifier is not checked against the workflow table.
    void save(VoiceRewriteStyle style, const std::string& workflowIdentifier) const;
    // Removes every stored style.
    void reset() const;

private:
    std::shared_ptr<UserDefaults> defaults_;
    std::string key_;
};

} // namespace kestrova
