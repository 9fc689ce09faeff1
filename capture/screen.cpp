/*
 * Gives Screen its default choices of monitor and area, and picks the desktop backend.
 * recorded_monitor is built on the backend's own pointer() and monitor_at(). recorded_area accepts
 * only the screen under the pointer and leaves other sources to backends that override it.
 */
#include "capture/screen.h"

#include "capture/screen_backend.h"

namespace pellumo {

Result<MonitorRect> Screen::recorded_monitor() {
    // Where the pointer can't be read the monitor at (0, 0) is taken.
    const PointerState at = pointer().value_or(PointerState{});
    return TRY_CONTEXT(monitor_at(at.x, at.y), "Can't read the monitor's size");
}

Result<MonitorRect> Screen::recorded_area(const RecordSource& source) {
    if (source.kind == RecordSource::Kind::ScreenUnderPointer) return recorded_monitor();
    return fail("Only the screen under the pointer can be recorded here: the desktop chooses what is shared");
}

Result<std::unique_ptr<Screen>> open_screen(std::function<bool()> cancelled, std::function<void()> choosing) {
    // Only the portal gets both callbacks, because there the desktop may ask the user to choose;
    // X11 takes neither.
    if (choose_screen_backend().backend == ScreenBackend::Portal)
        return open_portal_screen(std::move(cancelled), std::move(choosing));
    return open_x11_screen();
}

}  // namespace pellumo
