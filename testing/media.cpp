/*
 * Finds the system ffmpeg and ffprobe and points XDG_DATA_HOME at a private temporary folder while
 * the program's statics are set up, before any test runs. It also offers helpers that run a
 * program for its standard output, build a test recording from ffmpeg's generated sources, and
 * read or write whole files. make_screen builds an ffmpeg command line and hands it to run(),
 * which starts the process through the platform layer.
 */
#include "testing/media.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/process.h"

namespace fs = std::filesystem;

namespace pellumo::testing {
namespace {

// Tries the PATH entries in order and returns the first where name is a regular file; an empty
// entry gives a path relative to the working folder. No PATH, or no match, throws, and since this
// runs during static initialisation, that ends the program before main.
fs::path on_path(const char* name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        fs::path candidate = fs::path(rest.substr(0, colon)) / name;
        if (fs::is_regular_file(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    throw std::runtime_error(std::string(name) + " is not on PATH");
}

const fs::path g_ffmpeg = on_path("ffmpeg");
const fs::path g_ffprobe = on_path("ffprobe");

// A function-local static, so the folder is built on first use, even when data_home() is called
// during another file's static setup.
TempDir& data_home_dir() {
    static TempDir dir;
    return dir;
}
// The data folder is fixed for the life of the process once asked for, so it is set first thing.
const bool g_data_home_set = ::setenv("XDG_DATA_HOME", data_home_dir().path().c_str(), 1) == 0;

}  // namespace

const fs::path& data_home() { return data_home_dir().path(); }

void clear_data_home() {
    // Removes each entry but keeps the folder, so the XDG_DATA_HOME set at start stays valid.
    for (auto& e : fs::directory_iterator(data_home())) fs::remove_all(e.path());
}

const fs::path& system_ffmpeg() { return g_ffmpeg; }
const fs::path& system_ffprobe() { return g_ffprobe; }

Result<std::string> run(const fs::path& program, std::vector<std::string> args) {
    // Input is closed and both outputs are piped. Errors are collected alongside while output is
    // read to its end, and only then is the exit code awaited.
    platform::Command c{program, std::move(args), platform::Stdio::Null, platform::Stdio::Pipe, platform::Stdio::Pipe};
    auto p = TRY(platform::Process::start(c));
    auto err = platform::drain(std::move(p.errors));
    auto out = platform::read_to_end(p.output);
    int code = TRY(p.wait());
    std::string errors = err.get();
    // A failed read is reported before the exit code, so its error wins over a non-zero exit.
    if (!out) return fail(out.error());
    if (code != 0) return fail(program.filename().string() + " failed: " + errors);
    return *out;
}

Result<void> make_screen(const fs::path& file, const ScreenSpec& s) {
    auto num = [](double v) { return std::to_string(v); };
    // With the defaults of 320x180, the box sits at 80,45 and is 160x90, the middle half each way;
    // integer division rounds odd sizes down.
    std::string video = "color=c=0x0000ff:s=" + std::to_string(s.width) + "x" + std::to_string(s.height) +
                        ":r=" + std::to_string(s.fps) + ":d=" + num(s.seconds) +
                        ",drawbox=x=" + std::to_string(s.width / 4) + ":y=" + std::to_string(s.height / 4) +
                        ":w=" + std::to_string(s.width / 2) + ":h=" + std::to_string(s.height / 2) +
                        ":color=0xff0000:t=fill";
    // Marking is off by default, as both ends are -1, and any end not after the start leaves it
    // out. The escaped commas keep the filter graph from splitting the enable expression.
    if (s.marked_end > s.marked_start)
        video += ",drawbox=x=0:y=0:w=iw:h=ih:color=0xffff00:t=fill:enable=gte(t\\," + num(s.marked_start) +
                 ")*lt(t\\," + num(s.marked_end) + ")";
    std::vector<std::string> args{"-v", "error", "-y", "-f", "lavfi", "-i", video};
    if (s.sound) {
        // Samples between gap_start and gap_end are zero; the rest are the sine or uniform noise
        // between -0.5 and 0.5, at 48 kHz for the clip's length, stored as 16-bit PCM.
        std::string tone = "aevalsrc=if(between(t\\," + num(s.gap_start) + "\\," + num(s.gap_end) + ")\\,0\\," +
                           (s.noise ? "0.5*(random(0)*2-1)" : "0.5*sin(2*PI*440*t)") + "):s=48000:d=" + num(s.seconds);
        args.insert(args.end(), {"-f", "lavfi", "-i", tone, "-c:a", "pcm_s16le"});
    }
    // The output file comes last, after both inputs and their options.
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", file.string()});
    TRY(run(system_ffmpeg(), std::move(args)));
    return {};
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
}

}  // namespace pellumo::testing
