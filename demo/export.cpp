// The demo's export: 1080p at 30 fps, with the progress shown as it goes.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "base/error.h"
#include "export/export.h"

namespace pellumo::demo {

// Runs export_take on a worker thread at width 1920 and 30 fps, while this thread passes
// progress.fraction() to show every 100 ms. Cancel reaches the worker directly, so this loop ends
// only when the worker sets finished.
Result<void> export_at_1080p30(const std::filesystem::path& take, const std::filesystem::path& video,
                               const std::function<void(float)>& show, const std::atomic<bool>& cancel) {
    ExportProgress progress;
    std::optional<ExportResult> exported;
    std::atomic<bool> finished = false;
    std::thread worker([&] {
        exported = export_take(take, video, 1920, 30, progress, cancel);
        finished = true;
    });
    while (!finished) {
        show(progress.fraction());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    worker.join();
    // exported is assigned before finished is set, so after join it holds a value.
    if (!*exported) return fail(failure_text(exported->error()));
    return {};
}

}  // namespace pellumo::demo
