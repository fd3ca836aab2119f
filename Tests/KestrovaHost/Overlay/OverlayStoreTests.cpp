/*
 * Checks when an overlay store tells its observers about a change. A setter outside a batch
 * notifies at once if the value differs. Inside a batch the changes are held back, and the end of
 * the outermost batch sends one notification for them all.
 */
#include <gtest/gtest.h>

#include "KestrovaHost/Overlay/OverlayStore.h"

namespace kestrova {
namespace {

TEST(OverlayStore, NotifiesOncePerChangeAndOncePerBatch) {
    OverlayStore store;
    int notifications = 0;
    bool lastAnimated = false;
    store.subscribe([&](bool animated) {
        ++notifications;
        lastAnimated = animated;
        // Observers read the new values.
        EXPECT_EQ(store.batchDepth(), 0);
    });

    store.setState(store.state()); // equal: nothing
    EXPECT_EQ(notifications, 0);
    store.updateState([](OverlayVisualState& s) { s.scene = OverlayScene::status; });
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(store.state().scene, OverlayScene::status);

    // Two of the three setters change something, yet the count goes only from 1 to 2. The animated
    // flag is true because one of the batched changes asked for it.
    store.performBatch([&] {
        store.updateState([](OverlayVisualState& s) { s.scene = OverlayScene::loading; });
        store.setHostSize(store.hostSize()); // unchanged
        store.setVisualSize({200, 48}, true);
        EXPECT_TRUE(store.hasPendingChange());
        EXPECT_EQ(notifications, 1);
    });
    EXPECT_EQ(notifications, 2);
    EXPECT_TRUE(lastAnimated);
    EXPECT_FALSE(store.hasPendingChange());

    // The size set in the inner batch stays pending until the outer one ends, taking the count
    // from 2 to 3. The flag is false again, so the earlier batch's animation does not carry over.
    store.performBatch([&] {
        store.performBatch([&] { store.setVisualSize({300, 48}); });
        EXPECT_EQ(notifications, 2); // the inner batch's end sends nothing
        store.setHostSize({300, 48});
    });
    EXPECT_EQ(notifications, 3);
    EXPECT_FALSE(lastAnimated);

    store.performBatch([&] { store.setVisualSize({300, 48}); }); // all equal: nothing
    EXPECT_EQ(notifications, 3);
}

TEST(OverlayStore, UnsubscribedObserversHearNothing) {
    OverlayStore store;
    int notifications = 0;
    const auto id = store.subscribe([&](bool) { ++notifications; });
    store.setVisualSize({1, 1});
    store.unsubscribe(id);
    store.setVisualSize({2, 2});
    EXPECT_EQ(notifications, 1);
}

} // namespace
} // namespace kestrova
