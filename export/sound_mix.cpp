/*
 * Builds ffmpeg filter graphs for the exported sound and runs the passes that measure it. mix_head
 * sets each recorded stream to its volume and sums the streams into one open chain. pieces_graph
 * cuts that chain into the take's pieces, speeds them up and joins them, and mixed_sound_graph
 * appends the finishing filters the stage calls for. measure_sound must run before a Finished
 * graph is built: it fills the noise floor and loudness fields that the Finished stage's noise
 * reduction and loudness filters read from the SoundMix.
 */
#include "export/sound_mix.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "base/text.h"
#include "export/analysis.h"
#include "export/end_on_cancel.h"
#include "export/tools.h"

namespace fs = std::filesystem;

namespace pellumo {
namespace {

// Fixed notation with six decimals, so a tiny value such as 0.0000001 comes out as 0.000000 rather
// than in exponent form.
std::string fixed6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

// Any source other than the microphone takes the computer's volume.
float volume_of(const SoundSettings& s, SoundSource source) {
    return source == SoundSource::Microphone ? s.microphone_volume : s.computer_volume;
}

// Every stream at its volume and on the take's time from 0, mixed into one open chain.
std::string mix_head(const SoundMix& mix, int input) {
    // "[0:a:1]" picks input 0's second sound stream; aresample with async=1 and first_pts=0 keeps
    // it on timestamps starting at 0; a volume of 80 becomes volume=0.800000.
    const std::string in = std::to_string(input);
    auto stream = [&](std::size_t k) {
        return "[" + in + ":a:" + std::to_string(k) + "]aresample=async=1:first_pts=0,volume=" +
               fixed6(volume_of(mix.settings, mix.streams[k]) / 100.0);
    };
    // With one stream the chain stays open, unlabelled, so pieces_graph can append ",asplit" to
    // it.
    if (mix.streams.size() == 1) return stream(0);
    std::string g, inputs;
    for (std::size_t k = 0; k < mix.streams.size(); ++k) {
        const std::string label = "[v" + std::to_string(k) + "]";
        g += stream(k) + label + ";";
        inputs += label;
    }
    // Summed as they are, not averaged: each source keeps the level its volume gives it.
    return g + inputs + "amix=inputs=" + std::to_string(mix.streams.size()) + ":duration=longest:normalize=0";
}

// Shared by the measuring pass and the final pass, so the measured values belong to the same
// target.
constexpr const char* kLoudnormTarget = "loudnorm=I=-16:TP=-1.5:LRA=11";

// The finishing filters after the join, or nothing.
std::string finishing(const SoundMix& mix, MixStage stage) {
    std::vector<std::string> filters;
    if (mix.settings.reduce_noise && mix.noise_floor_db) {
        // A measured floor of -95 dB is used as -80 and one of -10 as -20.
        const double floor = std::clamp(*mix.noise_floor_db, -80.0, -20.0);
        filters.push_back("afftdn=nr=" + fixed6(*mix.settings.reduce_noise) + ":nf=" + fixed6(floor));
    }
    if (mix.settings.even_loudness && stage == MixStage::MeasureLoudness)
        filters.push_back(std::string(kLoudnormTarget) + ":print_format=json");
    // The final pass feeds loudnorm the measured values in linear mode; when nothing was parsed
    // from the measuring pass, no loudnorm is added.
    if (mix.settings.even_loudness && stage == MixStage::Finished && mix.loudness) {
        const LoudnessMeasure& m = *mix.loudness;
        filters.push_back(std::string(kLoudnormTarget) + ":measured_I=" + m.input_i + ":measured_TP=" + m.input_tp +
                          ":measured_LRA=" + m.input_lra + ":measured_thresh=" + m.input_thresh +
                          ":offset=" + m.target_offset + ":linear=true:print_format=none");
        // loudnorm works at 192 kHz and gives that out.
        filters.push_back("aresample=48000");
    }
    std::string text;
    for (const auto& f : filters) text += (text.empty() ? "" : ",") + f;
    return text;
}

// The number after "key" : "..." in loudnorm's printout.
std::optional<std::string> printed(std::string_view text, std::string_view key) {
    const std::string quoted = "\"" + std::string(key) + "\"";
    auto at = text.rfind(quoted);
    if (at == std::string_view::npos) return std::nullopt;
    at = text.find('"', text.find(':', at + quoted.size()));
    if (at == std::string_view::npos) return std::nullopt;
    const auto end = text.find('"', at + 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string value(text.substr(at + 1, end - at - 1));
    // Only a plain finite number goes into the next filter's options.
    if (value.empty() || value.find_first_not_of("-+.0123456789") != std::string::npos) return std::nullopt;
    return value;
}

// Runs ffmpeg on the recording with `args` after the input; its standard output to `out` as it comes,
// its standard error returned.
Result<std::string> run_pass(const fs::path& ffmpeg, const fs::path& video, std::vector<std::string> args,
                             const std::function<void(std::span<const std::byte>)>& out,
                             const std::atomic<bool>& cancel) {
    // Standard error is drained on its own so ffmpeg never stalls on a full error pipe while
    // standard output is being read here.
    auto command = ffmpeg_command(ffmpeg);
    command.args = {"-hide_banner", "-nostats", "-nostdin", "-i", ffmpeg_file_argument(video)};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.in = platform::Stdio::Null;
    command.out = platform::Stdio::Pipe;
    command.err = platform::Stdio::Pipe;
    auto process = TRY_CONTEXT(platform::Process::start(command), "Starting ffmpeg");
    EndOnCancel end_on_cancel(cancel);
    end_on_cancel.add(process);
    auto errors = platform::drain(std::move(process.errors));
    std::vector<std::byte> buf(1 << 16);
    Result<void> reading;
    for (;;) {
        // A read error kills the process so the wait below returns; the error is reported only
        // after that wait.
        auto n = platform::read_some(process.output, buf);
        if (!n) {
            reading = fail(n.error());
            process.kill();
            break;
        }
        if (*n == 0) break;
        out(std::span(buf).first(*n));
    }
    std::string text = errors.get();
    // The wait comes first, then a cancel is checked before the read error and the exit code, so a
    // pass ended by cancelling reports the cancel rather than a failure.
    const int code = TRY(process.wait());
    if (cancel) return cancelled();
    TRY(reading);
    if (code != 0) return fail(ffmpeg_error(video, text).context("Measuring the sound failed"));
    return text;
}

}  // namespace

// Reads ffmpeg's stream listing: each "Stream #" line containing "Audio:" adds a microphone entry,
// and a handler_name line under it equal to kComputerSoundStreamName turns that entry into the
// computer's sound.
std::vector<SoundSource> sound_stream_sources(std::string_view listing) {
    std::vector<SoundSource> sources;
    bool in_sound = false;  // the lines below belong to a sound stream
    while (!listing.empty()) {
        const auto nl = listing.find('\n');
        const auto line = listing.substr(0, nl);
        // Every stream line resets in_sound, so a handler_name line under a video stream is
        // ignored.
        if (line.find("Stream #") != std::string_view::npos) {
            in_sound = line.find("Audio:") != std::string_view::npos;
            if (in_sound) sources.push_back(SoundSource::Microphone);
        } else if (in_sound && line.find("handler_name") != std::string_view::npos) {
            const auto colon = line.find(':');
            if (colon != std::string_view::npos && trim(line.substr(colon + 1)) == kComputerSoundStreamName)
                sources.back() = SoundSource::ComputerSound;
        }
        if (nl == std::string_view::npos) break;
        listing.remove_prefix(nl + 1);
    }
    return sources;
}

// Mixing is skipped only for a single microphone stream at default settings, or when there is no
// sound at all.
bool needs_mixing(const SoundMix& mix) {
    if (mix.streams.empty()) return false;
    return mix.streams != std::vector<SoundSource>{SoundSource::Microphone} || mix.settings != SoundSettings{};
}

std::string pieces_graph(std::string_view head, std::span<const Piece> pieces, bool mute_fast, std::string_view out) {
    const std::size_t n = pieces.size();
    std::string g = std::string(head) + ",asplit=" + std::to_string(n);
    for (std::size_t i = 0; i < n; ++i) g += "[s" + std::to_string(i) + "]";
    for (std::size_t i = 0; i < n; ++i) {
        const Piece& piece = pieces[i];
        const double length = piece.end - piece.start;
        // Fades last 10 ms, or half of a shorter piece: a piece of 0.012 s fades over 0.006 s,
        // starting its fade out at 0.006.
        const double fade = std::min(length * 0.5, 0.01);
        const double st = std::max(length - fade, 0.0);
        g += ";[s" + std::to_string(i) + "]atrim=start=" + fixed6(piece.start) + ":end=" + fixed6(piece.end) +
             ",asetpts=PTS-STARTPTS,afade=t=in:d=" + fixed6(fade) + ",afade=t=out:st=" + fixed6(st) +
             ":d=" + fixed6(fade);
        // atempo keeps the pitch; one step of at most 2 keeps its sound clean, so faster rates take several.
        for (double rate = piece.rate; rate > 1;) {
            // Rate 5 gives steps 2, 2 and 1.25, and rate 3 gives 2 and 1.5; a rate of 1 or below
            // adds no atempo.
            const double step = std::min(rate, 2.0);
            g += ",atempo=" + fixed6(step);
            rate /= step;
            // Stops when rounding leaves a rate such as 1.0000000001, which would otherwise add a
            // needless atempo.
            if (rate < 1 + 1e-9) break;
        }
        if (mute_fast && piece.rate > kFastestHeardRate) g += ",volume=0";
        g += "[a" + std::to_string(i) + "]";
    }
    g += ";";
    for (std::size_t i = 0; i < n; ++i) g += "[a" + std::to_string(i) + "]";
    g += "concat=n=" + std::to_string(n) + ":v=0:a=1" + std::string(out);
    return g;
}

std::string mixed_sound_graph(const SoundMix& mix, std::span<const Piece> pieces, bool mute_fast, int input,
                              MixStage stage) {
    const std::string filters = stage == MixStage::Joined ? "" : finishing(mix, stage);
    if (filters.empty()) return pieces_graph(mix_head(mix, input), pieces, mute_fast, "[aout]");
    return pieces_graph(mix_head(mix, input), pieces, mute_fast, "[joined]") + ";[joined]" + filters + "[aout]";
}

std::optional<LoudnessMeasure> parse_loudness_measure(std::string_view text) {
    LoudnessMeasure m;
    for (auto [key, field] : {std::pair("input_i", &m.input_i), std::pair("input_tp", &m.input_tp),
                              std::pair("input_lra", &m.input_lra), std::pair("input_thresh", &m.input_thresh),
                              std::pair("target_offset", &m.target_offset)}) {
        auto value = printed(text, key);
        if (!value) return std::nullopt;
        *field = std::move(*value);
    }
    return m;
}

// Levels that are not above digital silence are dropped, and NaN goes with them. Of 100 remaining
// levels, nth_element puts the one at index 10 (the 11th quietest) in place, and that level is the
// floor.
std::optional<double> noise_floor_of_levels(std::vector<float> levels) {
    // Digital silence (a muted source, the silence a lost source leaves) is no noise to take off.
    std::erase_if(levels, [](float db) { return !(db > kDigitalSilenceDb); });
    if (levels.empty()) return std::nullopt;
    const auto tenth = levels.begin() + std::ptrdiff_t(levels.size() / 10);
    std::nth_element(levels.begin(), tenth, levels.end());
    return *tenth;
}

Result<void> measure_sound(const fs::path& ffmpeg, const fs::path& video, SoundMix& mix,
                           std::span<const Piece> pieces, bool mute_fast, const std::atomic<bool>& cancel) {
    // Both results are cleared so a run never keeps stale values. The noise pass runs first
    // because the loudness pass's graph already includes afftdn at the new floor, so loudness is
    // measured on the denoised sound, as the final pass will play it.
    mix.noise_floor_db.reset();
    mix.loudness.reset();
    if (mix.settings.reduce_noise) {
        // The mix's levels in short windows, taken as the samples arrive; the sound is never held whole.
        LevelMeter meter;
        // Mono 48 kHz 32-bit float samples go to standard output and are fed into the meter as
        // they arrive.
        TRY(run_pass(ffmpeg, video,
                     {"-filter_complex", mixed_sound_graph(mix, pieces, mute_fast, 0, MixStage::Joined), "-map",
                      "[aout]", "-ac", "1", "-ar", "48000", "-f", "f32le", "-"},
                     [&](std::span<const std::byte> bytes) { meter.feed(bytes); }, cancel));
        mix.noise_floor_db = noise_floor_of_levels(meter.finish());
    }
    if (mix.settings.even_loudness) {
        // The null muxer writes nothing; only loudnorm's printout on standard error is kept and
        // parsed.
        const std::string text =
            TRY(run_pass(ffmpeg, video,
                         {"-filter_complex", mixed_sound_graph(mix, pieces, mute_fast, 0, MixStage::MeasureLoudness),
                          "-map", "[aout]", "-f", "null", "-"},
                         [](std::span<const std::byte>) {}, cancel));
        mix.loudness = parse_loudness_measure(text);
    }
    return {};
}

}  // namespace pellumo
