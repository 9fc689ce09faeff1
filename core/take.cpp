/*
 * Loads a take's saved project and its pointer log, the log falling back to empty.
 */
#include "core/take.h"

namespace pellumo {

Result<TakeContent> load_take(const TakeFiles& take) {
    Project project = TRY(Project::load(take.project()));
    return TakeContent{std::move(project), EventLog::load_or_empty(take.events())};
}

}  // namespace pellumo
