#pragma once
// Undo and redo over whole project documents.
#include <deque>
#include <optional>
#include <vector>

#include "core/project.h"

namespace pellumo {

class History {
public:
    static constexpr std::size_t kDepth = 200;

    // The document as it was before a committed edit; empties the redo stack.
    void record(Project before);
    // The document to show instead of `current`, or nothing when there is nothing to undo.
    std::optional<Project> undo(Project current);
    std::optional<Project> redo(Project current);

    std::size_t undo_depth() const { return undo_.size(); }
    std::size_t redo_depth() const { return redo_.size(); }

private:
    std::deque<Project> undo_;   // oldest first
    std::vector<Project> redo_;  // oldest first
};

}  // namespace pellumo
