#include "export/analysis.h"

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "core/project.h"
#include "export/tools.h"

namespace fs = std::filesystem;

namespace pellumo {
namespace {

std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

float sample_at(std::span<const std::byte> bytes, std::size_t i) {
    const auto* b = bytes.data() + 4 * i;
    std::uint32_t bits = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                         std::uint32_t(b[3]) << 24;
    return std::bit_cast<float>(bits);
}

Result<void> write_whole_file(const fs::path& path, std::string_view text) {
    platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.is_open()) return fail(errno_text(errno));
    return platform::write_all(fd, std::as_bytes(std::span(text.data(), text.size())));
}

}  // namespace

std::vector<float> sound_levels(std::span<const std::byte> bytes) {
    const std::size_t n = bytes.size() / 4;
    std::vector<float> levels;
    levels.reserve((n + kAnalysisWindow - 1) / kAnalysisWindow);
    for (std::size_t start = 0; start < n; start += kAnalysisWindow) {
        const std::size_t m = std::min(kAnalysisWindow, n - start);
        double sum = 0;
        for (std::size_t i = start; i < start + m; ++i) {
            const double s = sample_at(bytes, i);
            sum += s * s;
        }
        const double rms = std::sqrt(sum / double(m));
        levels.push_back(float(20.0 * std::log10(std::max(rms, 1e-9))));
    }
    return levels;
}

Result<std::optional<Loudness>> analyse_sound(const fs::path& executable, const fs::path& video) {
    if (!TRY(has_audio_stream(executable, video))) return std::nullopt;

    auto command = ffmpeg_command(executable);
    command.args = {"-v", "error", "-nostdin", "-i", ffmpeg_file_argument(video), "-map", "0:a:0", "-af",
                    "aresample=async=1:first_pts=0", "-ac", "1", "-ar", "16000", "-f", "f32le", "-"};
    command.out = platform::Stdio::Pipe;
    command.err = platform::Stdio::Pipe;
    auto process = TRY_CONTEXT(platform::Process::start(command), "Starting ffmpeg");
    if (!process.output.is_open()) return fail("ffmpeg output");
    // Standard error is drained alongside, so a chatty ffmpeg never stalls on a full pipe.
    auto errors = platform::drain(std::move(process.errors));
    auto samples = platform::read_to_end(process.output);
    if (!samples) process.kill();  // ends the drain too
    std::string error_text = errors.get();
    if (!samples) return fail(samples.error());
    int code = TRY(process.wait());
    if (code != 0) return fail("Reading the sound failed: " + trim(error_text));

    Loudness loudness;
    loudness.window = 0.05;
    loudness.db = sound_levels(std::as_bytes(std::span(samples->data(), samples->size())));
    return loudness;
}

Result<std::optional<Loudness>> run_sound_analysis(const fs::path& take_folder) {
    auto ffmpeg = TRY(ensure_ffmpeg([](float) {}, [] { return false; }));
    auto loudness = TRY(analyse_sound(ffmpeg, take_folder / kScreenFile));
    if (!loudness) return std::nullopt;
    TRY(write_whole_file(take_folder / kLoudnessFile, loudness->to_json()));
    return loudness;
}

}  // namespace pellumo
