/*
 * Checks that undo and redo hand back whole documents in order and that the history keeps only its
 * last 200 recorded states.
 */
#include "core/history.h"

#include <gtest/gtest.h>

namespace pellumo {
namespace {

Project doc(double duration) { return Project::from_recording(duration, 64, 36, EventLog{}); }

TEST(History, UndoAndRedoMoveWholeDocuments) {
    History h;
    EXPECT_FALSE(h.undo(doc(1)));
    h.record(doc(1));
    h.record(doc(2));
    EXPECT_EQ(h.undo(doc(3)), doc(2));
    EXPECT_EQ(h.redo(doc(2)), doc(3));
    EXPECT_EQ(h.undo(doc(3)), doc(2));
    // A new edit makes the undone future unreachable.
    h.record(doc(2));
    EXPECT_FALSE(h.redo(doc(4)));
}

TEST(History, KeepsAtMost200Steps) {
    History h;
    Project current = doc(0);
    for (int i = 1; i <= 201; ++i) {
        h.record(current);
        current = doc(i);
    }
    for (int i = 0; i < 200; ++i) current = h.undo(current).value();
    // 201 records push doc(0) to doc(200); the last one drops doc(0) at the depth of 200, so 200
    // undos from doc(201) end at doc(1).
    EXPECT_EQ(current, doc(1));
    EXPECT_FALSE(h.undo(current));
    EXPECT_EQ(h.redo_depth(), 200u);
}

}  // namespace
}  // namespace pellumo
