// The take model at the size of an hour-long recording: reading and writing the pointer log,
// smoothing it, and saving a busy project. Each figure is printed beside a plain copy of the
// same bytes measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <unistd.h>

#include "core/cursor.h"
#include "core/events.h"
#include "core/project.h"

using namespace pellumo;
using Clock = std::chrono::steady_clock;

namespace {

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

EventLog hour_of_pointer() {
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
    for (int i = 0; i < 3600; ++i) log.clicks.push_back({i + 0.37, 0.25f, 0.75f, i % 3 ? Button::Left : Button::Right});
    return log;
}

}  // namespace

int main() {
    const EventLog log = hour_of_pointer();
    const std::string text = log.to_json();
    const double mb = text.size() / 1e6;
    std::string copy(text.size(), '\0');
    const double copy_ms = best_ms(5, [&] { std::memcpy(copy.data(), text.data(), text.size()); });

    const auto dir = std::filesystem::temp_directory_path() / ("pellumo-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    { std::FILE* f = std::fopen((dir / "events.json").c_str(), "wb"); std::fwrite(text.data(), 1, text.size(), f); std::fclose(f); }

    std::size_t sink = 0;
    const double load_ms = best_ms(3, [&] { sink += EventLog::load(dir / "events.json")->cursor.size(); });
    const double write_ms = best_ms(3, [&] { sink += log.to_json().size(); });
    const double smooth_ms = best_ms(5, [&] { sink += smooth_cursor(log.cursor, 0.08).size(); });

    std::printf("pointer log of an hour: %zu samples, %zu clicks, %.1f MB\n", log.cursor.size(), log.clicks.size(), mb);
    std::printf("  copy from memory      %8.2f ms  %8.0f MB/s  (baseline)\n", copy_ms, mb / copy_ms * 1e3);
    std::printf("  EventLog::load        %8.2f ms  %8.0f MB/s  %6.1fx the copy\n", load_ms, mb / load_ms * 1e3, load_ms / copy_ms);
    std::printf("  EventLog::to_json     %8.2f ms  %8.0f MB/s  %6.1fx the copy\n", write_ms, mb / write_ms * 1e3, write_ms / copy_ms);
    std::printf("  smooth_cursor         %8.2f ms                %6.1fx the copy\n", smooth_ms, smooth_ms / copy_ms);

    Project p = Project::from_recording(3600, 2560, 1440, EventLog{});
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
    return sink == 0;
}
