// The selected-text service over AT-SPI: the selection of the front application's focused element. The answer
// comes back on the main queue exactly once: the selection, nothing, or a failure when the accessibility bus did
// not answer within `deadlineSeconds`.
#pragma once

#include "KestrovaPlatform/Accessibility/SelectedTextRetriever.h"
#include "KestrovaPlatform/Linux/AtspiAccessibility.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

class AtspiSelectedTextRetriever final : public SelectedTextRetriever {
public:
    static constexpr double deadlineSeconds = 2.0;

    // Both must outlive the retriever's pending answers.
    AtspiSelectedTextRetriever(AtspiAccessibility& accessibility, MainQueue& mainQueue)
        : accessibility_(accessibility), mainQueue_(mainQueue) {}

    void currentSelection(std::function<void(SelectedTextRetrieval)> completion) override;

private:
    AtspiAccessibility& accessibility_;
    MainQueue& mainQueue_;
};

} // namespace kestrova
