/*
 * Moves whole Project values between two stacks: undo pops the undo stack and pushes the current
 * document onto redo, and redo does the reverse.
 */
#include "core/history.h"

namespace pellumo {

void History::record(Project before) {
    // At kDepth the oldest step is dropped, so memory stays bounded.
    if (undo_.size() == kDepth) undo_.pop_front();
    undo_.push_back(std::move(before));
    redo_.clear();
}

std::optional<Project> History::undo(Project current) {
    if (undo_.empty()) return std::nullopt;
    Project previous = std::move(undo_.back());
    undo_.pop_back();
    redo_.push_back(std::move(current));
    return previous;
}

std::optional<Project> History::redo(Project current) {
    if (redo_.empty()) return std::nullopt;
    Project next = std::move(redo_.back());
    redo_.pop_back();
    undo_.push_back(std::move(current));
    return next;
}

}  // namespace pellumo
