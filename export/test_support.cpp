/*
 * Finds the ffmpeg and ffprobe on PATH while the program starts up, makes temporary folders that
 * remove themselves, and runs programs, keeping their output and errors.
 */
#include "export/test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/process.h"

namespace fs = std::filesystem;

namespace pellumo::test {
namespace {

// The PATH entries are tried in order, and the first regular file with the name wins. If none has
// it, the throw during startup ends the test program before any test runs.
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

}  // namespace

TempDir::TempDir() {
    // mkdtemp replaces the XXXXXX in place with a name no other folder has, and creates that
    // folder.
    std::string pattern = (fs::temp_directory_path() / "pellumo-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps the destructor from throwing; a failure to remove the folder is
    // ignored.
    fs::remove_all(path, ec);
}

const fs::path& system_ffmpeg() { return g_ffmpeg; }
const fs::path& system_ffprobe() { return g_ffprobe; }

Result<std::string> run(const fs::path& program, std::vector<std::string> args) {
    platform::Command c{program, std::move(args), platform::Stdio::Null, platform::Stdio::Pipe, platform::Stdio::Pipe};
    auto p = TRY(platform::Process::start(c));
    // Standard error is drained while standard output is read. Its text is used only for the
    // message on a non-zero exit.
    auto err = platform::drain(std::move(p.errors));
    auto out = platform::read_to_end(p.output);
    int code = TRY(p.wait());
    std::string errors = err.get();
    // A failure to read the output is reported before the exit code is looked at.
    if (!out) return fail(out.error());
    if (code != 0) return fail(program.filename().string() + " failed: " + errors);
    return *out;
}

std::string read_file(const fs::path& path) {
    // Read as binary, byte for byte; a file that can't be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, std::string_view text) {
    // trunc replaces whatever the file held before.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
}

}  // namespace pellumo::test
