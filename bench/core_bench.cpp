// The take model at the size of an hour-long recording: reading and writing the pointer log,
// smoothing it, and saving a busy project. Each figure is printed beside a plain copy of the
// same bytes measured in the same run, and the pointer log's beside the way it was read and
// written before (kept here only).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <random>
#include <unistd.h>

#include "core/cursor.h"
#include "core/events.h"
#include "core/json_write.h"
#include "core/json_write_previous.h"
#include "core/project.h"

using namespace pellumo;
using Clock = std::chrono::steady_clock;

namespace {

// Times the pointer log's load, parse and JSON writing against the older ways kept in this file,
// plus smoothing and a project save. Each figure is printed as milliseconds, MB/s and a multiple
// of a plain memcpy of the same bytes. hour_of_pointer builds a seeded log, main writes it to a
// temporary folder, and each pair of rivals is timed by best_ms_by_turns, which alternates single
// runs of best_ms. Every result is added to sink, and the exit status is nonzero when sink is 0 or
// when the old and new ways disagree on the bytes or on the log read back.
template <class F>
double best_ms(int runs, F&& f) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return best;
}

// The best times of two ways of doing one thing, run by turns so that both meet the same state of
// the machine and of the allocator.
template <class F, class G>
std::pair<double, double> best_ms_by_turns(int runs, F&& f, G&& g) {
    // Each turn times one run of f and then one of g and keeps each one's fastest, so neither gets
    // all its runs in a row; the pair holds f's time first.
    double best_f = 1e30, best_g = 1e30;
    for (int i = 0; i < runs; ++i) {
        best_f = std::min(best_f, best_ms(1, f));
        best_g = std::min(best_g, best_ms(1, g));
    }
    return {best_f, best_g};
}

EventLog hour_of_pointer() {
    // A fixed seed gives the same log on every run. 860000 samples over 3600 s lie 3600 / 860000 ≈
    // 0.0042 s apart, about 239 a second, in a random walk of at most 0.002 a step clamped to 0 to
    // 1.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> jitter(-0.002, 0.002);
    EventLog log;
    const int samples = 860000;
    log.cursor.reserve(samples);
    float x = 0.5f, y = 0.5f;
    for (int i = 0; i < samples; ++i) {
        x = std::clamp(x + static_cast<float>(jitter(rng)), 0.0f, 1.0f);
        y = std::clamp(y + static_cast<float>(jitter(rng)), 0.0f, 1.0f);
        log.cursor.push_back({i * (3600.0 / samples), x, y});
    }
    // One click a second at i + 0.37 s; i % 3 is 0 for i = 0, 3, 6 and so on, so every third click
    // is Right and the rest Left.
    for (int i = 0; i < 3600; ++i) log.clicks.push_back({i + 0.37, 0.25f, 0.75f, i % 3 ? Button::Left : Button::Right});
    return log;
}

// The pointer log as it was written before: the general writer, with its bookkeeping for every
// value, and the standard library's float forms.
class PreviousWriter {
public:
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k) {
        before_value();
        json::append_string(out_, k);
        out_ += ':';
        after_key_ = true;
    }
    void f64(double v) { before_value(), json::previous::append_f64(out_, v); }
    void f32(float v) { before_value(), json::previous::append_f32(out_, v); }
    void u64(std::uint64_t v) {
        before_value();
        out_ += std::to_string(v);
    }
    void string(std::string_view s) { before_value(), json::append_string(out_, s); }
    std::string& buffer() { return out_; }
    std::string take() { return std::move(out_); }

private:
    // counts_ holds how many entries each open container has, and a value right after a key takes
    // no comma because the key already counted it. For {t:1,x:2}: key t bumps 0 to 1 with no
    // comma, its value skips, and key x finds 1 and writes a comma first.
    void before_value() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (!counts_.empty() && counts_.back()++ > 0) out_ += ',';
    }
    void open(char c) {
        before_value();
        out_ += c;
        counts_.push_back(0);
    }
    // Each open pushes a count and each close pops one, so begin and end calls have to nest.
    void close(char c) {
        counts_.pop_back();
        out_ += c;
    }
    std::string out_;
    bool after_key_ = false;
    std::vector<std::uint32_t> counts_;
};

std::string previous_to_json(const EventLog& log) {
    PreviousWriter w;
    // Reserving an estimate of the output size up front keeps the many small appends from
    // reallocating again and again.
    w.buffer().reserve(48 * log.cursor.size() + 64 * log.clicks.size() + 32);
    w.begin_object();
    w.key("cursor");
    w.begin_array();
    for (const auto& s : log.cursor) {
        w.begin_object();
        w.key("t"), w.f64(s.t);
        w.key("x"), w.f32(s.x);
        w.key("y"), w.f32(s.y);
        w.end_object();
    }
    w.end_array();
    w.key("clicks");
    w.begin_array();
    for (const auto& c : log.clicks) {
        w.begin_object();
        w.key("t"), w.f64(c.t);
        w.key("x"), w.f32(c.x);
        w.key("y"), w.f32(c.y);
        w.key("button"), w.string(c.button == Button::Left ? "Left" : "Right");
        w.end_object();
    }
    w.end_array();
    // dropped_frames is written only when above 0; main compares this output with to_json byte for
    // byte, so both writers have to make the same choice here.
    if (log.dropped_frames > 0) w.key("dropped_frames"), w.u64(log.dropped_frames);
    w.end_object();
    return w.take();
}

// The file as it was read before: grown 64 KiB at a time, then the general reader's events.
Result<EventLog> previous_load(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) return fail(errno_text(errno));
    std::string text;
    char buf[1 << 16];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f.get())) text.append(buf, n);
    return EventLog::parse_general(text);
}

}  // namespace

int main() {
    const EventLog log = hour_of_pointer();
    const std::string text = log.to_json();
    const double mb = text.size() / 1e6;
    std::string copy(text.size(), '\0');
    const double copy_ms = best_ms(5, [&] { std::memcpy(copy.data(), text.data(), text.size()); });

    // The folder name carries the process id, so two runs at once use different folders.
    const auto dir = std::filesystem::temp_directory_path() / ("pellumo-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::FILE* f = std::fopen((dir / "events.json").c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }

    // Every timed call adds to sink, and the exit status depends on it, so each timed result is
    // used.
    std::size_t sink = 0;
    const auto file = dir / "events.json";
    // Each pair is new first and old second; the summary divides old by new, so 2.0x means the new
    // way took half the time.
    const auto [load_ms, previous_load_ms] = best_ms_by_turns(
        5, [&] { sink += EventLog::load(file)->cursor.size(); }, [&] { sink += previous_load(file)->cursor.size(); });
    const auto [parse_ms, general_ms] = best_ms_by_turns(
        5, [&] { sink += EventLog::parse(text)->cursor.size(); },
        [&] { sink += EventLog::parse_general(text)->cursor.size(); });
    const auto [write_ms, previous_write_ms] = best_ms_by_turns(
        5, [&] { sink += log.to_json().size(); }, [&] { sink += previous_to_json(log).size(); });
    const double smooth_ms = best_ms(5, [&] { sink += smooth_cursor(log.cursor, 0.08).size(); });
    // The figures are worth nothing unless both ways agree.
    const bool same_bytes = previous_to_json(log) == text;
    const bool same_log = EventLog::load(file).value() == log && previous_load(file).value() == log;

    std::printf("pointer log of an hour: %zu samples, %zu clicks, %.1f MB\n", log.cursor.size(), log.clicks.size(), mb);
    std::printf("  copy from memory          %8.2f ms  %8.0f MB/s  (baseline)\n", copy_ms, mb / copy_ms * 1e3);
    // MB/s is mb / ms * 1e3, so 40 MB in 20 ms is 2000 MB/s.
    const auto line = [&](const char* what, double ms) {
        std::printf("  %-24s  %8.2f ms  %8.0f MB/s  %6.1fx the copy\n", what, ms, mb / ms * 1e3, ms / copy_ms);
    };
    line("EventLog::load", load_ms);
    line("  before (file, general)", previous_load_ms);
    line("EventLog::parse", parse_ms);
    line("  EventLog::parse_general", general_ms);
    line("EventLog::to_json", write_ms);
    line("  before (general writer)", previous_write_ms);
    std::printf("  load %.1fx, parse %.1fx and to_json %.1fx as fast as before; %s bytes, %s log\n",
                previous_load_ms / load_ms, general_ms / parse_ms, previous_write_ms / write_ms,
                same_bytes ? "same" : "DIFFERENT", same_log ? "same" : "DIFFERENT");
    std::printf("  smooth_cursor             %8.2f ms                %6.1fx the copy\n", smooth_ms,
                smooth_ms / copy_ms);

    Project p = Project::from_recording(3600, 2560, 1440, EventLog{});
    // Zooms start every 17 s and last 3.3 s; cuts start 1.25 s into each 7 s and end at 2.75 s,
    // and the cuts with i divisible by 5 have their flag set.
    for (int i = 0; i < 200; ++i) p.zooms.push_back({i * 17.0, i * 17.0 + 3.3, 1.8f, 0.31f, 0.62f});
    p.blanks = BlankParams{};
    for (int i = 0; i < 500; ++i) p.cuts.push_back({i * 7.0 + 1.25, i * 7.0 + 2.75, i % 5 == 0});
    const std::string doc = p.to_json();
    std::string doc_copy(doc.size(), '\0');
    const double doc_copy_ms = best_ms(20, [&] { std::memcpy(doc_copy.data(), doc.data(), doc.size()); });
    const double save_ms = best_ms(20, [&] { sink += p.save(dir / "project.json").has_value(); });
    std::printf("project with 200 zooms and 500 cuts: %.1f KB\n", doc.size() / 1e3);
    std::printf("  copy from memory      %8.3f ms  (baseline)\n", doc_copy_ms);
    std::printf("  Project::save         %8.3f ms  (with the flush to disk)\n", save_ms);

    std::filesystem::remove_all(dir);
    // Exit status 1 when sink is 0 or either check failed, otherwise 0.
    return sink == 0 || !same_bytes || !same_log;
}
