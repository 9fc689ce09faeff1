// `pellumo demo [--here]`: the demo of demo/demo.h, with the command line's stop signals.
#include <atomic>
#include <cstdio>
#include <string>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/stop_signals.h"
#include "demo/demo.h"

namespace pellumo::cli {
namespace {

constexpr const char* kUsage =
    "usage: pellumo demo [--here]\n"
    "  Records a small scene used by a scripted hand, cuts its pauses and exports it.\n"
    "  --here   record this machine's display (otherwise the demo starts a display of its own)\n";

}  // namespace

int demo(Args args) {
    bool here = false;
    for (const std::string_view a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--here")
            here = true;
        else
            return usage_error("demo", "unknown argument \"" + std::string(a) + "\"", kUsage);
    }
    // Set at the first stop signal; every step looks at it.
    std::atomic<bool> stop = false;
    // Before any thread starts, so that none of them is ended by a stop signal instead.
    const StopSignals signals([&stop](int) { stop = true; });
    switch (demo::run(here, stop)) {
        case demo::Ending::Done: return 0;
        case demo::Ending::Failed: return 1;
        case demo::Ending::Stopped: return signals.exit_code(130);
    }
    return 1;
}

}  // namespace pellumo::cli
