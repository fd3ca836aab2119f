/*
 * Reads the focused field, window and element of a target application and asks about accessibility
 * permission. Most reads first activate the target, then let the reader walk from the focused
 * element through its chain; answers built from several reads are gathered inside one readingOnce
 * call. The asynchronous requests go through readOffMainThread, which reads on the accessibility
 * queue and hands the answer back on the main queue. The alive_ token ties those jobs to this
 * object's lifetime, and the destructor depends on it.
 */
#include "KestrovaHost/Insertion/FocusedTextInserter.h"

#include <cmath>

#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Settings/SystemPermissionRequester.h"
#include "KestrovaHost/Shared/ContinuousRewriteDiagnosticsLogger.h"

namespace kestrova {

namespace {

// A coordinate as the signature writes it: truncated toward zero; none when it is not finite or beyond 64 bits.
std::optional<long long> signatureCoordinate(double value) {
    // The bound lies just under 2^63 (about 9.223e18), because converting a double outside the
    // range of long long is undefined behaviour. Within it 12.9 becomes 12 and -3.7 becomes -3.
    if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(std::trunc(value));
}

} // namespace

// The reader and borrower are built from platform_, not from the parameter, which has been moved
// from by then. The queue is moved out of platform_ as well, so later code must use
// accessibilityQueue_; platform_.accessibilityQueue is empty from here on.
FocusedTextInserter::FocusedTextInserter(FocusedTextInserterPlatform platform)
    : platform_(std::move(platform)),
      reader_(platform_.accessibility, platform_.clock),
      borrower_(platform_.pasteboard, platform_.mainQueue),
      accessibilityQueue_(std::move(platform_.accessibilityQueue)) {}

FocusedTextInserter::~FocusedTextInserter() {
    // The token goes first, so that jobs still waiting in the queue return without reading; the
    // wait below then covers a read already under way while the reader and platform still exist.
    // Answers already posted to the main queue find the token expired and are dropped.
    alive_.reset();
    if (accessibilityQueue_) accessibilityQueue_->waitUntilIdle();
}

ContinuousRewriteDiagnosticsLogger& FocusedTextInserter::diagnostics() const {
    return platform_.diagnostics ? *platform_.diagnostics : ContinuousRewriteDiagnosticsLogger::shared();
}

TranscriptionSessionAXSnapshot FocusedTextInserter::captureTranscriptionSessionContext(
    const Application& application, const VoicePersonalDictionary& personalDictionary, bool selectedTextMode) const {
    std::optional<std::string> name = application ? application->localizedName : std::nullopt;
    std::optional<std::string> bundle = application ? application->bundleIdentifier : std::nullopt;
    // For these applications no accessibility read is made at all: the context carries just the
    // name and bundle identifier, and the false selection flag means that nobody looked, not that
    // nothing is selected.
    if (insertion::AccessibilityReader::isHeavyAccessibilityTreeApplication(bundle)) {
        return TranscriptionSessionAXSnapshot{
            false, std::nullopt,
            VoiceRewriteContext(std::nullopt, name, bundle, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                selectedTextMode, personalDictionary)};
    }
    return reader_.readingOnce([&](const insertion::AccessibilityReader& reader) {
        bool hasSelection = reader.hasEditableSelectedText(application);
        std::vector<AccessibilityElement> chain = reader.focusChain(application);
        std::optional<FocusedDraftSnapshot> draft;
        std::optional<std::string> preview;
        if (!hasSelection) {
            draft = reader.focusedTextSnapshot(chain, application);
            if (!draft) {
                // The focus chain gave no readable text, so the candidate field is read as a chain
                // of one element.
                if (auto candidate = reader.bottomEditableInputCandidate(application)) {
                    draft = reader.focusedTextSnapshot({candidate->element}, application);
                }
            }
            if (draft) preview = draft->text;
        }
        // With a selection the draft stays empty and the chain's text serves as preview only.
        // Without a selection but with no draft found, the chain is asked once more for a preview.
        // When a draft was found, its own text is already the preview.
        if (hasSelection || !draft) {
            draft.reset();
            if (auto chainSnapshot = reader.focusedTextSnapshot(chain, application)) preview = chainSnapshot->text;
        }
        return TranscriptionSessionAXSnapshot{
            hasSelection, draft,
            VoiceRewriteContext(std::nullopt, name, bundle, std::nullopt, reader.chainRole(chain),
                                reader.chainDescription(chain), preview, selectedTextMode, personalDictionary)};
    });
}

// Reads and records in one call. A caller that reads on another thread uses readFocusedDraft there
// and noteDraftRead on the main queue, because the recorded method has no lock.
std::optional<FocusedDraftSnapshot> FocusedTextInserter::focusedDraftSnapshotResult(const Application& application) {
    latestDraftReadMethod_.reset();
    auto snapshot = readFocusedDraft(application);
    noteDraftRead(snapshot);
    return snapshot;
}

std::optional<FocusedDraftSnapshot> FocusedTextInserter::readFocusedDraft(const Application& application) const {
    platform_.activator.activate(application);
    return reader_.chainOrCandidateSnapshot(application);
}

void FocusedTextInserter::noteDraftRead(const std::optional<FocusedDraftSnapshot>& snapshot) {
    latestDraftReadMethod_.reset();
    if (snapshot) latestDraftReadMethod_ = snapshot->method;
}

void FocusedTextInserter::readTrustedDraftFacts(
    const Application& application,
    std::function<void(std::optional<std::string>, std::optional<std::string>)> completion) {
    using Facts = std::pair<std::optional<std::string>, std::optional<std::string>>;
    // Both facts are read in one job, one after the other. The application is captured by value,
    // since the caller's reference may be gone when the job runs.
    readOffMainThread<Facts>(
        [this, application] { return Facts{focusedWindowTitle(application), focusedElementSignature(application)}; },
        [completion = std::move(completion)](Facts facts) {
            completion(std::move(facts.first), std::move(facts.second));
        });
}

std::optional<std::string> FocusedTextInserter::focusedTextPreview(const Application& application) {
    platform_.activator.activate(application);
    auto snapshot = reader_.chainOrCandidateSnapshot(application);
    if (!snapshot) return std::nullopt;
    return snapshot->text;
}

VoiceRewriteContext FocusedTextInserter::rewriteContext(const Application& application, bool selectedTextMode,
                                                        const VoicePersonalDictionary& personalDictionary) {
    // Unlike the session snapshot, this activates the target itself, makes no exception for
    // applications with heavy trees, and takes the preview from the focus chain alone, without
    // trying a candidate field.
    platform_.activator.activate(application);
    return reader_.readingOnce([&](const insertion::AccessibilityReader& reader) {
        std::vector<AccessibilityElement> chain = reader.focusChain(application);
        std::optional<std::string> preview;
        if (auto snapshot = reader.focusedTextSnapshot(chain, application)) preview = snapshot->text;
        return VoiceRewriteContext(std::nullopt, application ? application->localizedName : std::nullopt,
                                   application ? application->bundleIdentifier : std::nullopt, std::nullopt,
                                   reader.chainRole(chain), reader.chainDescription(chain), preview, selectedTextMode,
                                   personalDictionary);
    });
}

std::optional<std::string> FocusedTextInserter::focusedElementSignature(const Application& application) const {
    platform_.activator.activate(application);
    // Without an application the element focused system-wide is described instead.
    auto element = application ? reader_.focusedElementOrSystem(application) : reader_.systemFocusedElement();
    if (!element) return std::nullopt;
    // A result may read "h812|r:AXTextArea|p:12,40|s:300x80". The prefixes keep parts
    // distinguishable when others are absent. Position and size belong to the signature, so moving
    // or resizing the same element changes it.
    std::vector<std::string> parts{"h" + std::to_string(platform_.accessibility.hash(*element))};
    if (auto role = reader_.stringAttribute("AXRole", *element)) parts.push_back("r:" + *role);
    if (auto subrole = reader_.stringAttribute("AXSubrole", *element)) parts.push_back("sr:" + *subrole);
    if (auto identifier = reader_.stringAttribute("AXIdentifier", *element); identifier && !identifier->empty()) {
        parts.push_back("id:" + *identifier);
    }
    if (auto position = reader_.pointAttribute("AXPosition", *element)) {
        auto x = signatureCoordinate(position->x);
        auto y = signatureCoordinate(position->y);
        // A position is written with both coordinates or left out, so one unusable value cannot
        // produce half a part.
        if (x && y) parts.push_back("p:" + std::to_string(*x) + "," + std::to_string(*y));
    }
    if (auto size = reader_.sizeAttribute("AXSize", *element)) {
        auto width = signatureCoordinate(size->width);
        auto height = signatureCoordinate(size->height);
        if (width && height) parts.push_back("s:" + std::to_string(*width) + "x" + std::to_string(*height));
    }
    return text::join(parts, "|");
}

std::optional<std::string> FocusedTextInserter::focusedWindowTitle(const Application& application) const {
    platform_.activator.activate(application);
    auto applicationNode = reader_.applicationElement(application);
    if (!applicationNode) return std::nullopt;
    // An empty title counts as missing and gives way to the window's document.
    auto titleOf = [&](const AccessibilityElement& window) -> std::optional<std::string> {
        if (auto title = reader_.stringAttribute("AXTitle", window); title && !title->empty()) return title;
        if (auto document = reader_.stringAttribute("AXDocument", window); document && !document->empty()) return document;
        return std::nullopt;
    };
    if (auto window = reader_.elementAttribute("AXFocusedWindow", *applicationNode)) {
        if (auto title = titleOf(*window)) return title;
    }
    // The focused window was absent or had no usable name, so the search climbs from the focused
    // element, with a limit of 8 passed to the walk. A nameless window on the way does not end it.
    auto focused = reader_.focusedElement(application);
    if (!focused) return std::nullopt;
    for (const AccessibilityElement& element : reader_.elementAndParents(*focused, 8)) {
        auto role = reader_.stringAttribute("AXRole", element);
        if (!role || *role != "AXWindow") continue;
        if (auto title = titleOf(element)) return title;
    }
    return std::nullopt;
}

// The first editable element that answers decides. One that gives neither a value nor a character
// count is passed over, so the result is also none when no editable element can tell.
std::optional<bool> FocusedTextInserter::focusedEditableIsEmpty(const Application& application) const {
    platform_.activator.activate(application);
    return reader_.readingOnce([&](const insertion::AccessibilityReader& reader) -> std::optional<bool> {
        for (const AccessibilityElement& element : reader.focusChain(application)) {
            if (!reader.isEditable(element)) continue;
            if (auto current = reader.stringAttribute("AXValue", element)) {
                if (text::isBlank(*current)) return true;
                // A field showing its placeholder reports that text as its value, yet holds
                // nothing the user typed, so it counts as empty.
                return reader.isPlaceholder(*current, element, application);
            }
            if (auto count = reader.integerAttribute("AXNumberOfCharacters", element)) return *count == 0;
        }
        return std::nullopt;
    });
}

void FocusedTextInserter::requestAccessibilityPermission(std::function<void(bool)> completion) {
    AccessibilityAPI& accessibility = platform_.accessibility;
    // The job captures the accessibility interface rather than this object. The answer's handler
    // does use this object, which readOffMainThread permits by checking the token before calling
    // it.
    readOffMainThread<bool>([&accessibility] { return accessibility.isProcessTrustedWithPrompt(); },
                            [this, completion = std::move(completion)](bool trusted) {
                                // The pane is merely scheduled here, so the completion runs before
                                // it opens.
                                if (!trusted) openAccessibilityPrivacyPaneLater();
                                if (completion) completion(trusted);
                            });
}

void FocusedTextInserter::checkAccessibilityTrust(std::function<void(bool)> completion) {
    AccessibilityAPI& accessibility = platform_.accessibility;
    readOffMainThread<bool>([&accessibility] { return accessibility.isProcessTrusted(); }, std::move(completion));
}

void FocusedTextInserter::openAccessibilityPrivacyPaneLater() {
    WorkspaceURLOpener& opener = platform_.urlOpener;
    // The task captures the opener alone, so it still works if this inserter is destroyed during
    // the 0.2 seconds.
    platform_.mainQueue.postAfter(0.2, [&opener] {
        SystemPermissionRequester::openFirstAvailableURL(SystemPermissionRequester::accessibilityPrivacyPaneURLs(),
                                                         opener);
    });
}

AXRect FocusedTextInserter::pointerAnchor() const {
    ScreenPoint point = platform_.pointerLocation ? platform_.pointerLocation() : ScreenPoint{};
    // The anchor has zero size: it marks a point, not an area. Without a pointer source it falls
    // back to a default point.
    return AXRect{{point.x, point.y}, {0, 0}};
}

} // namespace kestrova
