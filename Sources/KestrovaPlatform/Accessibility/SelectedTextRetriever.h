// The system's selected-text retrieval service: asked for the front application's current selection, it answers
// later, on the main queue, with the text, nothing, or a failure.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kestrova {

struct SelectedTextRetrieval {
    std::optional<std::string> text;
    bool failed = false;
};

class SelectedTextRetriever {
public:
    virtual ~SelectedTextRetriever() = default;
    // Call on the main queue; `completion` runs there exactly once.
    virtual void currentSelection(std::function<void(SelectedTextRetrieval)> completion) = 0;
};

} // namespace kestrova
