// The export's own frames before encoding, for the tests that hold the preview against them:
//
//   pellumo_export_frames TAKE_FOLDER LONG_SIDE FPS OUT_FOLDER N...
//
// decodes the take exactly as the export does and writes frame N as drawn by the composer to
// OUT_FOLDER/N.rgba (W x H RGBA, no header); prints "W H" first.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/take.h"
#include "export/export.h"
#include "export/tools.h"
#include "platform/process.h"
#include "render/compose.h"

namespace fs = std::filesystem;
using namespace pellumo;

namespace {

// Builds the export's plan (output size, decode size, colour matrix) and starts ffmpeg's decoder
// on the screen file with raw frames piped back; frames are read strictly in order and only the
// wanted ones are drawn and written.
Result<void> run(const fs::path& folder, std::uint32_t long_side, std::uint32_t fps, const fs::path& out_folder,
                 const std::set<std::uint64_t>& wanted) {
    auto ffmpeg = find_ffmpeg();
    if (!ffmpeg) return fail("no ffmpeg");
    const TakeFiles files{folder};
    const TakeContent take = TRY_CONTEXT(load_take(files), "Reading the project");
    const Project& project = take.project;
    const Scene scene = Scene::make(project, take.log);
    ExportPlan plan;
    plan.video = ffmpeg_file_argument(files.screen());
    plan.fps = fps;
    plan.out = output_size(project, long_side);
    const auto [W, H] = plan.out;
    const Plate plate = TRY(Plate::build(scene, W, H));
    // The decode size comes from the layout at time 0, so every frame the decoder sends is exactly
    // U × V × 4 bytes and is read whole.
    plan.decode = decode_size(project, scene.layout(0, W, H));
    plan.color_matrix = TRY(recording_color_matrix(*ffmpeg, plan.video));
    const auto [U, V] = plan.decode;
    std::printf("%u %u\n", W, H);
    // Flushed so a reader on a pipe gets the size before any frame file appears, since the files
    // carry no header.
    std::fflush(stdout);

    auto command = ffmpeg_command(*ffmpeg);
    command.args = decoder_args(plan);
    command.in = platform::Stdio::Null;
    command.out = platform::Stdio::Pipe;
    auto decoder = TRY(platform::Process::start(command));
    std::vector<std::uint8_t> decoded(std::size_t(U) * V * 4), frame(std::size_t(W) * H * 4);
    // Unwanted frames are still read off the pipe to stay in step; the loop stops after the
    // highest wanted number and reads nothing when the set is empty.
    for (std::uint64_t n = 0; !wanted.empty() && n <= *wanted.rbegin(); ++n) {
        if (!TRY(platform::read_exactly(decoder.output, std::as_writable_bytes(std::span(decoded)))))
            return fail("the recording ends before frame " + std::to_string(*wanted.rbegin()));
        if (!wanted.contains(n)) continue;
        // Frame n is laid out at n / fps seconds: frame 45 at 30 fps at 1.5 s.
        TRY(plate.draw(scene.layout(double(n) / fps, W, H), ImageRef{decoded, U, V}, MutableImageRef{frame, W, H}));
        std::ofstream file(out_folder / (std::to_string(n) + ".rgba"), std::ios::binary);
        file.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
        if (!file) return fail("writing frame " + std::to_string(n));
    }
    // The decoder may still be producing frames past the last wanted one, so the pipe is closed
    // and the process killed rather than read to its end; its exit status is ignored.
    decoder.output.close();
    decoder.kill();
    (void)decoder.wait();
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: pellumo_export_frames TAKE_FOLDER LONG_SIDE FPS OUT_FOLDER N...\n");
        return 2;
    }
    std::set<std::uint64_t> wanted;
    // Text that is no number parses as frame 0; repeats collapse in the set.
    for (int i = 5; i < argc; ++i) wanted.insert(std::strtoull(argv[i], nullptr, 10));
    // The rate is held at 1 or more so n / fps never divides by zero.
    auto done = run(argv[1], std::uint32_t(std::atoi(argv[2])), std::uint32_t(std::max(std::atoi(argv[3]), 1)), argv[4],
                    wanted);
    if (!done) {
        std::fprintf(stderr, "pellumo_export_frames: %s\n", done.error().text().c_str());
        return 1;
    }
    return 0;
}
