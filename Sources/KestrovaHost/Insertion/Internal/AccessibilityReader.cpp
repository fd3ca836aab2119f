/*
 * Turns raw accessibility answers into typed values and builds on them to find the text field a
 * user is working in and the draft it holds. Lookups start at the application's focused element,
 * widen to a short chain of ancestors, and fall back to a time- and node-bounded search of the
 * windows for an input near the bottom. Failed calls, missing attributes and wrong types all
 * become an empty result at the typed readers, so the rules above them treat these alike. Parents
 * can be shared between rules through a `ParentLinks` map, and whole attribute answers through
 * `SnapshotAccessibility`; both hold one moment's reading and must not outlive it.
 */
#include "KestrovaHost/Insertion/Internal/AccessibilityReader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "KestrovaCore/Insertion/AccessibilityPlaceholderPolicy.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova::insertion {

namespace {

// A matching role is enough for isEditable() by itself; elements with other roles have to prove it
// through "AXEditable" or a settable selection.
constexpr std::array<std::string_view, 3> editableRoles{"AXTextArea", "AXTextField", "AXComboBox"};
// Compared as whole identifiers, so a variant of a listed browser needs an entry of its own; only
// the prefixes below match families of identifiers.
constexpr std::array<std::string_view, 9> trustedValidationBundles{
    "com.openai.codex", "com.google.Chrome", "com.google.Chrome.canary", "com.apple.Safari",
    "com.apple.SafariTechnologyPreview", "com.microsoft.edgemac", "company.thebrowser.Browser", "com.brave.Browser",
    "org.mozilla.firefox"};
constexpr std::array<std::string_view, 2> trustedValidationPrefixes{"com.todesktop.", "com.cursor."};

// Counts visited nodes, not candidates found, and is shared by all windows of one search. The time
// budget below is likewise shared and is in the unit of `clock_.uptime()`.
constexpr int candidateNodeLimit = 500;
constexpr double candidateTimeBudget = 0.25;

bool contains(const auto& list, std::string_view value) {
    for (std::string_view member : list) {
        if (member == value) return true;
    }
    return false;
}

} // namespace

// The entry is made empty first and filled only when it is new. An answer of "no value" is
// therefore remembered too, and a missing attribute is not asked for again. The key is the
// element's identifier, so two handles with the same identifier share answers.
std::optional<AccessibilityValue> SnapshotAccessibility::copyAttributeValue(const AccessibilityElement& element,
                                                                          std::string_view attribute) {
    const auto [answer, added] = answers_.try_emplace({element.identifier(), std::string(attribute)});
    if (added) answer->second = inner_.copyAttributeValue(element, attribute);
    return answer->second;
}

std::optional<AccessibilityElement> AccessibilityReader::applicationElement(const OptionalApplication& application) const {
    if (!application) return std::nullopt;
    AccessibilityElement element = ax_.applicationElement(application->processIdentifier);
    if (!element.isValid()) return std::nullopt;
    return element;
}

std::optional<AccessibilityElement> AccessibilityReader::focusedElement(const OptionalApplication& application) const {
    auto element = applicationElement(application);
    if (!element) return std::nullopt;
    return elementAttribute("AXFocusedUIElement", *element);
}

std::optional<AccessibilityElement> AccessibilityReader::systemFocusedElement() const {
    return elementAttribute("AXFocusedUIElement", ax_.systemWideElement());
}

// The system-wide fallback also applies when the application is known but reports no focused
// element. The result is not checked to belong to `application`.
std::optional<AccessibilityElement> AccessibilityReader::focusedElementOrSystem(
    const OptionalApplication& application) const {
    if (auto element = focusedElement(application)) return element;
    return systemFocusedElement();
}

// Returns the element itself first, then its ancestors from nearest to farthest, so a depth of 4
// gives at most 5 entries. Callers rely on this order to let the nearest answer win. The depth is
// also what ends the walk if an application's parent links form a loop.
std::vector<AccessibilityElement> AccessibilityReader::elementAndParents(const AccessibilityElement& element,
                                                                         int maxDepth, ParentLinks* links) const {
    std::vector<AccessibilityElement> elements{element};
    AccessibilityElement current = element;
    // Each element's parent read once while `links` lives.
    const auto parentOf = [this, links](const AccessibilityElement& child) {
        if (!links) return elementAttribute("AXParent", child);
        // A parent that could not be read is kept as an empty entry, so the top of a tree is not
        // asked again by the next walk.
        const auto [entry, added] = links->try_emplace(child.identifier());
        if (added) entry->second = elementAttribute("AXParent", child);
        return entry->second;
    };
    for (int depth = 0; depth < maxDepth; ++depth) {
        const std::optional<AccessibilityElement> parent = parentOf(current);
        if (!parent) break;
        elements.push_back(*parent);
        current = *parent;
    }
    return elements;
}

std::vector<AccessibilityElement> AccessibilityReader::focusChain(const OptionalApplication& application) const {
    auto focused = focusedElementOrSystem(application);
    if (!focused) return {};
    return elementAndParents(*focused, 4);
}

std::optional<std::string> AccessibilityReader::stringAttribute(const char* name,
                                                                const AccessibilityElement& element) const {
    auto found = value(name, element);
    if (!found) return std::nullopt;
    if (const auto* text = found->get<std::string>()) return *text;
    return std::nullopt;
}

// Numbers count as flags as well: an integer 1 or a real 0.5 is true, 0 and 0.0 are false. Text
// gives no value rather than false, which lets callers choose their own default.
std::optional<bool> AccessibilityReader::boolAttribute(const char* name, const AccessibilityElement& element) const {
    auto found = value(name, element);
    if (!found) return std::nullopt;
    if (const auto* flag = found->get<bool>()) return *flag;
    if (const auto* integer = found->get<std::int64_t>()) return *integer != 0;
    if (const auto* real = found->get<double>()) return *real != 0;
    return std::nullopt;
}

// Reals are accepted and cut toward zero, so 12.9 becomes 12 and -3.7 becomes -3.
std::optional<long long> AccessibilityReader::integerAttribute(const char* name,
                                                               const AccessibilityElement& element) const {
    auto found = value(name, element);
    if (!found) return std::nullopt;
    if (const auto* integer = found->get<std::int64_t>()) return *integer;
    // A number's integer value; a value beyond the integer range or not finite is no integer.
    if (const auto* real = found->get<double>()) {
        // Converting a real outside the range of `long long` is undefined behaviour. The bound
        // lies a little below 2^63 (about 9.22e18), so whatever passes can be converted.
        if (std::isfinite(*real) && std::fabs(*real) < 9.0e18) return static_cast<long long>(*real);
    }
    return std::nullopt;
}

std::optional<AXRange> AccessibilityReader::rangeAttribute(const char* name, const AccessibilityElement& element) const {
    auto found = value(name, element);
    if (!found) return std::nullopt;
    if (const auto* range = found->get<AXRange>()) return *range;
    return std::nullopt;
}

std::optional<AXPoint> AccessibilityReader::pointAttribute(const char* name, const AccessibilityElement& element) const {
    auto found = value(name, element);
    if (!found) return std::nullopt;
    if (const auto* point = found->get<AXPoint>()) return *point;
    return std::nullopt;
}

std::optional<AXSize> AccessibilityReader::sizeAttribute(const char* name, const AccessibilityElement& element) const {
    auto found = value(name, element);
    if (!found) return std::nullopt;
    if (const auto* size = found->get<AXSize>()) return *size;
    return std::nullopt;
}

// An element handle that is present but not valid counts as absent, which spares callers a check
// of their own.
std::optional<AccessibilityElement> AccessibilityReader::elementAttribute(const char* name,
                                                                          const AccessibilityElement& element) const {
    auto found = value(name, element);
    if (!found) return std::nullopt;
    if (const auto* child = found->get<AccessibilityElement>(); child && child->isValid()) return *child;
    return std::nullopt;
}

// An empty result can mean a failed call, a wrong type or a truly empty array; callers cannot tell
// these apart.
std::vector<AccessibilityValue> AccessibilityReader::arrayAttribute(const char* name,
                                                                    const AccessibilityElement& element) const {
    auto found = value(name, element);
    if (!found) return {};
    if (const auto* array = found->get<AccessibilityValue::Array>()) return *array;
    return {};
}

// Members that are not valid elements are left out, so positions in the result need not match
// positions in the application's array.
std::vector<AccessibilityElement> AccessibilityReader::elementArrayAttribute(const char* name,
                                                                             const AccessibilityElement& element) const {
    std::vector<AccessibilityElement> elements;
    for (const AccessibilityValue& member : arrayAttribute(name, element)) {
        if (const auto* child = member.get<AccessibilityElement>(); child && child->isValid()) elements.push_back(*child);
    }
    return elements;
}

// A failed query counts as not settable.
bool AccessibilityReader::isSettable(const char* name, const AccessibilityElement& element) const {
    return ax_.isAttributeSettable(element, name).value_or(false);
}

std::optional<std::string> AccessibilityReader::stringForRange(AXRange range, const AccessibilityElement& element) const {
    auto found = ax_.copyParameterizedAttributeValue(element, "AXStringForRange", AccessibilityValue(range));
    if (!found) return std::nullopt;
    if (const auto* text = found->get<std::string>()) return *text;
    return std::nullopt;
}

std::optional<AXRect> AccessibilityReader::boundsForRange(AXRange range, const AccessibilityElement& element) const {
    auto found = ax_.copyParameterizedAttributeValue(element, "AXBoundsForRange", AccessibilityValue(range));
    if (!found) return std::nullopt;
    const auto* rect = found->get<AXRect>();
    // Asking for "greater than" and negating it also turns away a NaN size, which `<= 0.5` would
    // let through. Collapsed rectangles, such as one of zero width, give no bounds.
    if (!rect || !(rect->size.width > 0.5) || !(rect->size.height > 0.5)) return std::nullopt;
    return *rect;
}

std::optional<AXRect> AccessibilityReader::sizableFrame(const AccessibilityElement& element) const {
    auto position = pointAttribute("AXPosition", element);
    auto size = sizeAttribute("AXSize", element);
    if (!position || !size || !(size->width > 20) || !(size->height > 10)) return std::nullopt;
    return AXRect{*position, *size};
}

// Any one sign is enough, and the tests stop at the first that holds. A settable "AXValue" is
// deliberately not among them; isValueEditable() adds that.
bool AccessibilityReader::isEditable(const AccessibilityElement& element) const {
    if (auto role = stringAttribute("AXRole", element); role && contains(editableRoles, *role)) return true;
    if (boolAttribute("AXEditable", element).value_or(false)) return true;
    return isSettable("AXSelectedText", element) || isSettable("AXSelectedTextRange", element);
}

// Tries three sources in turn, and their units differ: graphemes for the selected text, the
// application's own range units for the other two. Use the result to tell "something is selected"
// from "nothing is" rather than as an exact offset.
long long AccessibilityReader::selectedTextLength(const AccessibilityElement& element) const {
    // Blank text does not settle the matter: a selection of three spaces falls through to the
    // range, which can still report 3.
    if (auto selected = stringAttribute("AXSelectedText", element); selected && !text::isBlank(*selected)) {
        return static_cast<long long>(text::graphemeCount(*selected));
    }
    // A readable range ends the search even when its length is 0; the list of ranges is consulted
    // only when there is no single range. A negative length counts as 0.
    if (auto range = rangeAttribute("AXSelectedTextRange", element)) return range->length < 0 ? 0 : range->length;
    // Several selections are added up, so lengths 4, 0 and 3 give 7.
    long long total = 0;
    for (const AccessibilityValue& member : arrayAttribute("AXSelectedTextRanges", element)) {
        if (const auto* range = member.get<AXRange>()) total += range->length;
    }
    return total;
}

// The nearest count wins, and 0 is a count: an element reporting 0 ends the walk even if its
// parent reports 40.
std::optional<long long> AccessibilityReader::resolvedEditableCharacterCount(const AccessibilityElement& element,
                                                                            ParentLinks* links) const {
    for (const AccessibilityElement& candidate : elementAndParents(element, 6, links)) {
        if (auto count = integerAttribute("AXNumberOfCharacters", candidate)) return count;
    }
    return std::nullopt;
}

std::optional<std::string> AccessibilityReader::resolvedPlaceholderValue(const AccessibilityElement& element,
                                                                        ParentLinks* links) const {
    for (const AccessibilityElement& ancestor : elementAndParents(element, 6, links)) {
        if (auto value = stringAttribute("AXPlaceholderValue", ancestor)) {
            std::string trimmedValue = text::trimmed(*value);
            // Unlike the character count above, a placeholder that is empty after trimming does
            // not end the walk; the next ancestor is tried.
            if (!trimmedValue.empty()) return trimmedValue;
        }
    }
    return std::nullopt;
}

std::vector<std::string> AccessibilityReader::descriptiveLabels(const AccessibilityElement& element) const {
    std::vector<std::string> labels;
    for (const char* name : {"AXDescription", "AXTitle", "AXHelp"}) {
        if (auto label = stringAttribute(name, element)) {
            std::string trimmedLabel = text::trimmed(*label);
            if (!trimmedLabel.empty()) labels.push_back(trimmedLabel);
        }
    }
    return labels;
}

// Only gathers the facts; the decision is the policy's. Both resolving walks cover the same
// ancestors, so with `links` the second costs no further parent reads. The order in which C++
// evaluates these arguments is unspecified, which does not matter because whichever walk runs
// first fills the map.
bool AccessibilityReader::isPlaceholder(const std::string& candidate, const AccessibilityElement& element,
                                        const OptionalApplication& application, ParentLinks* links) const {
    return AccessibilityPlaceholderPolicy::isPlaceholderText(
        candidate, resolvedEditableCharacterCount(element, links), resolvedPlaceholderValue(element, links),
        descriptiveLabels(element),
        application ? application->bundleIdentifier : std::nullopt);
}

// Goes from cheap to costly: the bundle identifier needs no accessibility call, then come the
// roles in `list`, then up to 8 ancestors. The longer walk finds a web area that lies beyond the 4
// ancestors of a focus chain.
bool AccessibilityReader::requiresTrustValidation(const AccessibilityElement& element,
                                                  const std::vector<AccessibilityElement>& list,
                                                  const OptionalApplication& application, ParentLinks* links) const {
    if (application && application->bundleIdentifier) {
        const std::string& bundle = *application->bundleIdentifier;
        if (contains(trustedValidationBundles, bundle)) return true;
        for (std::string_view prefix : trustedValidationPrefixes) {
            if (text::startsWith(bundle, prefix)) return true;
        }
    }
    // An element whose role cannot be read counts as not being a web area.
    auto isWebArea = [&](const AccessibilityElement& candidate) {
        auto role = stringAttribute("AXRole", candidate);
        return role && *role == "AXWebArea";
    };
    for (const AccessibilityElement& candidate : list) {
        if (isWebArea(candidate)) return true;
    }
    // An element of the list was just found not to be a web area (the chain usually repeats the list).
    for (const AccessibilityElement& candidate : elementAndParents(element, 8, links)) {
        if (std::find(list.begin(), list.end(), candidate) == list.end() && isWebArea(candidate)) return true;
    }
    return false;
}

bool AccessibilityReader::isHeavyAccessibilityTreeApplication(const std::optional<std::string>& bundleIdentifier) {
    return bundleIdentifier && (*bundleIdentifier == "com.tencent.xinWeChat" || *bundleIdentifier == "com.tencent.WeWorkMac");
}

// Makes two passes on purpose. The first looks through the whole list for real text, the second
// for a field known to be empty. In a single pass, an empty inner element would hide the text of
// its parent. The result keeps three cases apart: text, an empty string for a field known to be
// empty, and no value when nothing could be established.
std::optional<FocusedDraftSnapshot> AccessibilityReader::focusedTextSnapshot(const std::vector<AccessibilityElement>& list,
                                                                             const OptionalApplication& application) const {
    // The rules below walk up from the same elements several times; the parents are read once for the snapshot.
    ParentLinks links;
    // Runs only for the element that wins, so the trust rule and its ancestor walk are not paid
    // for by rejected elements. A missing "AXSingleLine" is taken as not single-line.
    auto snapshot = [&](std::string found, FocusedTextAccessMethod method, const AccessibilityElement& element) {
        return FocusedDraftSnapshot{std::move(found), method, requiresTrustValidation(element, list, application, &links),
                                    boolAttribute("AXSingleLine", element).value_or(false)};
    };
    auto isPlaceholderOn = [&](const std::string& candidate, const AccessibilityElement& element) {
        return isPlaceholder(candidate, element, application, &links);
    };
    for (const AccessibilityElement& element : list) {
        if (!isValueEditable(element)) continue;
        // A selection takes precedence over the full value: with "hello" selected in "Dear all,
        // hello", the snapshot holds just "hello". The blank test comes before the placeholder
        // test because the latter may walk the ancestors.
        if (auto selected = stringAttribute("AXSelectedText", element);
            selected && !text::isBlank(*selected) && !isPlaceholderOn(*selected, element)) {
            return snapshot(*selected, FocusedTextAccessMethod::axValue, element);
        }
        if (auto current = stringAttribute("AXValue", element);
            current && !text::isBlank(*current) && !isPlaceholderOn(*current, element)) {
            return snapshot(*current, FocusedTextAccessMethod::axValue, element);
        }
        // Reached when neither the selection nor the value gave usable text. A count of 120 asks
        // for the range {0, 120}, the whole text; without a positive count only the visible part
        // is asked for, so the snapshot may then be partial.
        std::optional<AXRange> range;
        if (auto count = integerAttribute("AXNumberOfCharacters", element); count && *count > 0) {
            range = AXRange{0, *count};
        } else {
            range = rangeAttribute("AXVisibleCharacterRange", element);
        }
        // Nothing to ask for on this element; the next one in the list may still have text.
        if (!range || range->length < 1) continue;
        if (auto ranged = stringForRange(*range, element);
            ranged && !text::isBlank(*ranged) && !isPlaceholderOn(*ranged, element)) {
            return snapshot(*ranged, FocusedTextAccessMethod::axStringForRange, element);
        }
    }
    for (const AccessibilityElement& element : list) {
        if (!isValueEditable(element)) continue;
        auto current = stringAttribute("AXValue", element);
        auto count = resolvedEditableCharacterCount(element, &links);
        // A field showing a placeholder as its value is empty when its count is 0, although the
        // value is not blank. With no readable value, only a count of 0 proves emptiness; no value
        // and no count leaves the element undecided and the loop goes on. The count may come from
        // an ancestor.
        bool knownEmpty = current ? (text::isBlank(*current) || (count && *count == 0)) : (count && *count == 0);
        if (knownEmpty) return snapshot("", FocusedTextAccessMethod::axValue, element);
    }
    return std::nullopt;
}

bool AccessibilityReader::hasEditableSelectedText(const OptionalApplication& application) const {
    for (const AccessibilityElement& element : focusChain(application)) {
        // Both conditions must hold for the same element: a selection in one element and an
        // editable parent do not add up to an editable selection.
        if (selectedTextLength(element) >= 1 && isEditable(element)) return true;
    }
    return false;
}

// Accessibility coordinates grow downward from the top of the screen, so a larger `minY()` is
// lower. For a window with its top at 100 and a height of 800 the threshold is 100 + 0.45 * 800 =
// 460: a field whose top is at 460 passes, one at 459 does not. Without a window frame, size alone
// decides.
bool AccessibilityReader::isLikelyBottomInputFrame(const AXRect& frame, const std::optional<AXRect>& windowFrame) {
    if (!(frame.size.width >= 120) || !(frame.size.height >= 18) || !(frame.size.height <= 520)) return false;
    if (!windowFrame) return true;
    return frame.intersects(*windowFrame) && frame.minY() >= windowFrame->minY() + 0.45 * windowFrame->size.height;
}

// Walks the tree depth first, parent before children. `visited`, `startedAt` and `didTimeOut` are
// passed through every level and every window, so the limits hold for the search as a whole and
// not per subtree.
void AccessibilityReader::collectEditableInputCandidates(const AccessibilityElement& element,
                                            const std::optional<AXRect>& windowFrame,
                                            std::vector<EditableInputCandidate>& candidates, int& visited,
                                            double startedAt, bool& didTimeOut) const {
    // Reaching the node limit is not flagged as a time-out; the remaining calls simply return here
    // at once. Candidates found so far stay usable in both cases.
    if (visited >= candidateNodeLimit) return;
    // Time is checked between nodes, so one slow call to the application can overrun the budget by
    // its own duration.
    if (clock_.uptime() - startedAt >= candidateTimeBudget) {
        didTimeOut = true;
        return;
    }
    ++visited;
    // An accepted element's children are still searched, since a container may be editable itself
    // and hold the actual input.
    if (isEditable(element) || isValueSettable(element)) {
        if (auto frame = sizableFrame(element); frame && isLikelyBottomInputFrame(*frame, windowFrame)) {
            candidates.push_back(EditableInputCandidate{element, *frame});
        }
    }
    for (const AccessibilityElement& child : elementArrayAttribute("AXChildren", element)) {
        collectEditableInputCandidates(child, windowFrame, candidates, visited, startedAt, didTimeOut);
        // Unwinds every level of the recursion after a time-out, instead of asking the siblings
        // for more.
        if (didTimeOut) return;
    }
}

std::optional<EditableInputCandidate> AccessibilityReader::bottomEditableInputCandidate(
    const OptionalApplication& application) const {
    if (!application) return std::nullopt;
    // This application is ruled out before any accessibility call is made, so its tree is not
    // walked at all.
    if (application->bundleIdentifier == std::optional<std::string>("com.tencent.xinWeChat")) return std::nullopt;
    auto applicationNode = applicationElement(application);
    if (!applicationNode) return std::nullopt;
    std::vector<AccessibilityElement> windows;
    // The focused window goes first so that it gets the budget before the others. It may appear
    // again in "AXWindows"; an identical candidate does not replace the one held, because the
    // comparisons below are strict.
    if (auto focusedWindow = elementAttribute("AXFocusedWindow", *applicationNode)) windows.push_back(*focusedWindow);
    for (const AccessibilityElement& window : elementArrayAttribute("AXWindows", *applicationNode)) windows.push_back(window);

    int visited = 0;
    bool didTimeOut = false;
    double startedAt = clock_.uptime();
    std::vector<EditableInputCandidate> candidates;
    for (const AccessibilityElement& window : windows) {
        // Each window is measured for its own candidates. If its frame is missing or too small,
        // the position test is skipped for them.
        collectEditableInputCandidates(window, sizableFrame(window), candidates, visited, startedAt, didTimeOut);
        if (didTimeOut) break;
    }
    if (candidates.empty()) return std::nullopt;
    // The lowest field wins, but tops within 8 points count as the same row, where the wider field
    // wins. With tops and widths 700/300, 706/500 and 690/900, the second replaces the first (6
    // apart, wider), and the third loses (16 higher). Each candidate is compared with the best
    // held at that moment, so the order of discovery can matter.
    EditableInputCandidate best = candidates.front();
    for (std::size_t index = 1; index < candidates.size(); ++index) {
        const EditableInputCandidate& candidate = candidates[index];
        if (std::fabs(best.frame.minY() - candidate.frame.minY()) <= 8) {
            if (candidate.frame.size.width > best.frame.size.width) best = candidate;
        } else if (candidate.frame.minY() > best.frame.minY()) {
            best = candidate;
        }
    }
    return best;
}

// Only a settable "AXValue" counts within the chain. The fallback is looser: its candidate may
// have qualified through isEditable(), so callers cannot assume that its value can be set.
std::optional<AccessibilityElement> AccessibilityReader::focusedEditableElement(
    const OptionalApplication& application) const {
    for (const AccessibilityElement& element : focusChain(application)) {
        if (isValueSettable(element)) return element;
    }
    if (auto candidate = bottomEditableInputCandidate(application)) return candidate->element;
    return std::nullopt;
}

std::optional<FocusedDraftSnapshot> AccessibilityReader::chainOrCandidateSnapshot(
    const OptionalApplication& application) const {
    // The chain's parents, the field's role and text are looked at by several rules: one reading serves them all.
    return readingOnce([&application](const AccessibilityReader& reader) -> std::optional<FocusedDraftSnapshot> {
        // An empty-string snapshot is still a snapshot: a focused field known to be empty ends the
        // search here, and the window walk runs only when the chain settles nothing. All calls
        // must go through `reader`; calling this object's own methods would bypass the remembered
        // answers.
        if (auto snapshot = reader.focusedTextSnapshot(reader.focusChain(application), application)) return snapshot;
        if (auto candidate = reader.bottomEditableInputCandidate(application)) {
            return reader.focusedTextSnapshot({candidate->element}, application);
        }
        return std::nullopt;
    });
}

// The nearest element with a readable role answers, which need not be the focused element itself.
std::optional<std::string> AccessibilityReader::chainRole(const std::vector<AccessibilityElement>& chain) const {
    for (const AccessibilityElement& element : chain) {
        if (auto role = stringAttribute("AXRole", element)) return role;
    }
    return std::nullopt;
}

// Goes element by element, so a near element's title beats its parent's description. An empty
// description is returned as it is, without moving on to the title, whereas descriptiveLabels()
// drops empty texts.
std::optional<std::string> AccessibilityReader::chainDescription(const std::vector<AccessibilityElement>& chain) const {
    for (const AccessibilityElement& element : chain) {
        auto description = stringAttribute("AXDescription", element);
        if (description) return description;
        if (auto title = stringAttribute("AXTitle", element)) return title;
    }
    return std::nullopt;
}

} // namespace kestrova::insertion
