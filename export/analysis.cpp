#include "export/analysis.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "core/project.h"
#include "core/take.h"
#include "export/end_on_cancel.h"
#include "export/sound_mix.h"
#include "export/tools.h"

namespace fs = std::filesystem;

namespace pellumo {
namespace {

float sample_at(const std::byte* b) {
    std::uint32_t bits =
        std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
    return std::bit_cast<float>(bits);
}

float level(double sum_of_squares, std::size_t count) {
    const double rms = std::sqrt(sum_of_squares / double(count));
    // A window with a sample that is not a number has no level to speak of: it counts as silence,
    // as the file would have it.
    if (!std::isfinite(rms)) return kQuietestLevel;
    return float(20.0 * std::log10(std::max(rms, 1e-9)));
}

}  // namespace

void LevelMeter::add(float sample) {
    const double s = sample;
    sum_ += s * s;
    if (++count_ == kAnalysisWindow) {
        levels_.push_back(level(sum_, count_));
        sum_ = 0;
        count_ = 0;
    }
}

void LevelMeter::feed(std::span<const std::byte> bytes) {
    while (partial_size_ > 0 && partial_size_ < 4 && !bytes.empty()) {
        partial_[partial_size_++] = bytes.front();
        bytes = bytes.subspan(1);
    }
    if (partial_size_ == 4) {
        add(sample_at(partial_));
        partial_size_ = 0;
    }
    const std::size_t whole = bytes.size() / 4;
    for (std::size_t i = 0; i < whole; ++i) add(sample_at(bytes.data() + 4 * i));
    for (std::size_t i = whole * 4; i < bytes.size(); ++i) partial_[partial_size_++] = bytes[i];
}

std::vector<float> LevelMeter::finish() {
    if (count_ > 0) levels_.push_back(level(sum_, count_));
    sum_ = 0;
    count_ = 0;
    partial_size_ = 0;
    return std::move(levels_);
}

std::vector<float> sound_levels(std::span<const std::byte> bytes) {
    LevelMeter meter;
    meter.feed(bytes);
    return meter.finish();
}

Result<std::optional<Loudness>> analyse_sound(const fs::path& executable, const fs::path& video,
                                              const std::atomic<bool>& cancel) {
    const StreamListing listing = TRY(list_streams(executable, video, cancel));
    if (!TRY(has_audio_stream(listing, video))) return std::nullopt;
    if (cancel) return cancelled();
    // Pauses are the speaker's: the sound the computer played is not listened to, and a take that has
    // only that has no pauses to find.
    const auto sources = sound_stream_sources(listing.text);
    const auto microphone = std::ranges::find(sources, SoundSource::Microphone);
    if (microphone == sources.end()) return std::nullopt;

    auto command = ffmpeg_command(executable);
    command.args = {"-v",
                    "error",
                    "-nostdin",
                    "-i",
                    ffmpeg_file_argument(video),
                    "-map",
                    "0:a:" + std::to_string(microphone - sources.begin()),
                    "-af",
                    "aresample=async=1:first_pts=0",
                    "-ac",
                    "1",
                    "-ar",
                    "16000",
                    "-f",
                    "f32le",
                    "-"};
    command.out = platform::Stdio::Pipe;
    command.err = platform::Stdio::Pipe;
    auto process = TRY_CONTEXT(platform::Process::start(command), "Starting ffmpeg");
    if (!process.output.is_open()) return fail("ffmpeg output");
    EndOnCancel end_on_cancel(cancel);
    end_on_cancel.add(process);
    // Standard error is drained alongside, so a chatty ffmpeg never stalls on a full pipe. The levels
    // are taken as the samples arrive: an hour of sound never has to sit in memory.
    auto errors = platform::drain(std::move(process.errors));
    LevelMeter meter;
    std::vector<std::byte> buf(1 << 20);
    Result<void> reading;
    for (;;) {
        auto n = platform::read_some(process.output, buf);
        if (!n) {
            reading = fail(n.error());
            process.kill();  // ends the drain too
            break;
        }
        if (*n == 0) break;
        meter.feed(std::span(buf).first(*n));
    }
    std::string error_text = errors.get();
    int code = TRY(process.wait());
    if (cancel) return cancelled();
    TRY(reading);
    if (code != 0) return fail(ffmpeg_error(video, error_text).context("Reading the sound failed"));

    Loudness loudness;
    loudness.window = 0.05;
    loudness.db = meter.finish();
    return loudness;
}

Result<std::optional<Loudness>> analyse_sound(const fs::path& executable, const fs::path& video) {
    const std::atomic<bool> never = false;
    return analyse_sound(executable, video, never);
}

Result<std::optional<Loudness>> run_sound_analysis(const fs::path& take_folder, const std::atomic<bool>& cancel) {
    const TakeFiles take{take_folder};
    // Said before the take is listened to, which takes a while.
    TRY(check_writable(take.loudness()));
    auto ffmpeg = TRY(ensure_ffmpeg([](float) {}, [&] { return cancel.load(); }));
    auto loudness = TRY(analyse_sound(ffmpeg, take.screen(), cancel));
    if (!loudness) return std::nullopt;
    if (cancel) return cancelled();
    TRY(loudness->save(take.loudness()));
    return loudness;
}

Result<std::optional<Loudness>> run_sound_analysis(const fs::path& take_folder) {
    const std::atomic<bool> never = false;
    return run_sound_analysis(take_folder, never);
}

}  // namespace pellumo
