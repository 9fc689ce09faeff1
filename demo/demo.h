#pragma once
// The demo: the whole chain on any machine. It starts what is missing (an X display of its own, a
// sound server whose microphone hears a generated voice), shows a small scene and uses it like a
// person while recording it with the recorder of `pellumo record`, finds the pauses, cuts them and
// exports at 1080p 30 fps; then it says what it made and how long each step took.
#include <atomic>

namespace pellumo::demo {

enum class Ending { Done, Failed, Stopped };

// Each step's line goes to standard error, what was made to standard output; a failure or a stop
// is said in one line. here: record this machine's display, else always a display of its own,
// never the user's screen. `stop` is looked at by every step and cancels the export.
Ending run(bool here, const std::atomic<bool>& stop);

}  // namespace pellumo::demo
