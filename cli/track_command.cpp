// `pellumo track TAKE_FOLDER [--fps F] [--long-side L]`: the take's preview track as JSON, the
// same text the editor hands to its preview.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <new>
#include <optional>
#include <string>

#include "cli/args.h"
#include "cli/commands.h"
#include "library/library.h"
#include "render/scene.h"

namespace pellumo::cli {
namespace {

constexpr const char* kUsage = "usage: pellumo track TAKE_FOLDER [--fps F] [--long-side L]\n";

int usage_error(const std::string& message) { return cli::usage_error("track", message, kUsage); }

}  // namespace

int track(Args args) {
    std::optional<std::filesystem::path> folder;
    double fps = kTrackFps;
    std::uint32_t long_side = kTrackLongSide;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--fps" || a == "--long-side") {
            if (i + 1 == args.size()) return usage_error(std::string(a) + " needs a value");
            const std::string_view value = args[++i];
            if (a == "--fps") {
                // The table holds fps x duration frames: a rate must be a positive, sensible number.
                auto v = parse_number<double>(value);
                if (!v || !(*v > 0) || *v > 1000) return usage_error("--fps must be a number above 0 and at most 1000");
                fps = *v;
            } else {
                auto v = parse_number<std::uint32_t>(value);
                if (!v || *v < 2 || *v > 32768)
                    return usage_error("--long-side must be a whole number from 2 to 32768");
                long_side = *v;
            }
        } else if (auto wrong = take_folder_argument(a, folder)) {
            return usage_error(*wrong);
        }
    }
    if (!folder) return usage_error("the take folder is missing");

    // A take whose recorder was killed gets its project first, as the window's list gives it.
    // The track the editor hands its preview, which plays a recording turned by its display matrix upright.
    auto take = open_take(*folder);
    if (!take) {
        std::fprintf(stderr, "pellumo track: %s\n", take.error().context("Reading the project").text().c_str());
        return 1;
    }
    const Scene scene = Scene::make(take->project, take->log);
    const OutputSize size = output_size(take->project, long_side);
    std::string text;
    try {
        text = scene.track(fps, size.width, size.height).to_json();
    } catch (const std::bad_alloc&) {
        // A day at a thousand frames a second is more than some machines can hold: say so, don't abort.
        std::fputs("pellumo track: the track is too large for this machine's memory\n", stderr);
        return 1;
    }
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fputc('\n', stdout) == EOF ||
        std::fflush(stdout) != 0) {
        std::fprintf(stderr, "pellumo track: writing the track failed\n");
        return 1;
    }
    return 0;
}

}  // namespace pellumo::cli
