/*
 * Reads the six optional texts of an entry's context object, extending the caller's path so that a
 * wrong type is reported as, for example, "entries[0].context.browserDomain".
 */
#include "KestrovaCore/DeveloperCommands/KestrovaEvalEntryContext.h"

#include "KestrovaCore/DeveloperCommands/Internal/EvalDecoding.h"

namespace kestrova {

KestrovaEvalEntryContext KestrovaEvalEntryContext::decode(const json::JSON& object, const std::string& path) {
    using eval_internal::optionalString;
    // Called for its check alone. A context that is a string or an array fails here under its own
    // path, before any key is looked up.
    eval_internal::requireObject(object, path);
    KestrovaEvalEntryContext context;
    context.sourceApplicationName = optionalString(object, "sourceApplicationName", path);
    context.sourceApplicationBundleIdentifier = optionalString(object, "sourceApplicationBundleIdentifier", path);
    context.browserDomain = optionalString(object, "browserDomain", path);
    context.focusedElementRole = optionalString(object, "focusedElementRole", path);
    context.focusedElementDescription = optionalString(object, "focusedElementDescription", path);
    context.focusedTextPreview = optionalString(object, "focusedTextPreview", path);
    return context;
}

} // namespace kestrova
