// Hostile take files against the readers' time bound: every damaged or crafted document of one and
// of four megabytes must be read (or refused) within kBound times the time per byte of a sound
// document of the same file read in the same run, so a reader that grows faster than its input
// shows at the larger size. Prints one line per document and reader, and exits 1 when any is over.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/project.h"

using namespace pellumo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kBound = 25;  // times the sound document's time per byte: quadratic work is hundreds of times
constexpr std::size_t kSize = 1'000'000;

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

std::string repeat(std::string_view piece, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + piece.size());
    while (out.size() < bytes) out += piece;
    return out;
}

struct Reader {
    const char* file;
    std::string sound;                                       // a sound document of about kSize bytes
    std::function<std::string(const std::string&)> spliced;  // a document with a value for an unknown key
    std::function<bool(std::string_view)> read;
    // What the bound is taken from when `read` has a quicker way for the layout the program writes,
    // which no crafted document is in: the reader such documents go to, on the same sound document.
    std::function<bool(std::string_view)> read_any_layout = nullptr;
};

std::vector<Reader> readers() {
    std::vector<Reader> out;
    {
        Project p = Project::from_recording(3600, 2560, 1440, EventLog{});
        p.blanks = BlankParams{};
        for (int i = 0; p.to_json().size() < kSize; i += 100)
            for (int k = i; k < i + 100; ++k) p.cuts.push_back({k * 0.3, k * 0.3 + 0.1, k % 3 == 0});
        out.push_back({"project.json", p.to_json(),
                       [](const std::string& v) {
                           return R"({"duration": 5, "width": 64, "height": 36, "zooms": [], "later": )" + v + "}";
                       },
                       [](std::string_view t) { return Project::parse(t).has_value(); }});
    }
    {
        EventLog log;
        for (int i = 0; log.cursor.size() * 40 < kSize; ++i)
            log.cursor.push_back({i / 240.0, 0.25f + i % 97 * 0.005f, 0.5f});
        out.push_back({"events.json", log.to_json(),
                       [](const std::string& v) {
                           return R"({"cursor":[{"t":0.0,"x":0.5,"y":0.5,"later":)" + v + R"(}],"clicks":[]})";
                       },
                       [](std::string_view t) { return EventLog::parse(t).has_value(); },
                       [](std::string_view t) { return EventLog::parse_general(t).has_value(); }});
    }
    {
        Loudness l;
        for (int i = 0; l.db.size() * 10 < kSize; ++i) l.db.push_back(-20.0f - float(i % 1000) * 0.137f);
        out.push_back({"loudness.json", l.to_json(),
                       [](const std::string& v) { return R"({"window":0.05,"db":[-180.0],"later":)" + v + "}"; },
                       [](std::string_view t) { return Loudness::parse(t).has_value(); }});
    }
    return out;
}

struct Hostile {
    const char* name;
    std::function<std::string(const Reader&)> make;
};

std::vector<Hostile> hostiles(std::size_t size) {
    const auto value = [](std::string v) { return [v](const Reader& r) { return r.spliced(v); }; };
    std::string keys = "{";
    for (int i = 0; keys.size() < size; ++i) keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    const std::string last_key = keys.substr(keys.rfind(",\"") + 1, keys.rfind(':') - keys.rfind(",\"") - 1);
    return {
        {"deep nesting", value(repeat("[", size / 2) + repeat("]", size / 2))},
        {"many keys", value(keys + "}")},
        {"many keys, the last given twice", value(keys + "," + last_key + ":1}")},
        {"many keys in the document itself", [keys](const Reader& r) { return r.spliced("0," + keys.substr(1)); }},
        {"huge numbers", value("[" + repeat("1e308,", size) + "0]")},
        {"numbers past a double", value("[" + repeat("1e999,", size) + "0]")},
        {"tiny numbers", value("[" + repeat("1e-999,", size) + "0]")},
        {"one number of a million digits", value("0." + std::string(size, '0') + "1")},
        {"one integer of a million digits", value(std::string(size, '9'))},
        {"a long string of escapes", value("\"" + repeat("\\u00e9", size) + "\"")},
        {"invalid UTF-8 at the end", value("\"" + std::string(size, 'a') + "\xC3\x28\"")},
        {"NaN at the end", value("[" + repeat("0,", size / 2) + "NaN]")},
        {"truncated", [](const Reader& r) { return r.sound.substr(0, r.sound.size() - 3); }},
        {"byte order mark", [](const Reader& r) { return "\xEF\xBB\xBF" + r.sound; }},
        {"NUL at the end", [](const Reader& r) { return r.sound + std::string(1, '\0'); }},
    };
}

}  // namespace

int main() {
    bool over = false;
    for (const Reader& r : readers()) {
        const auto& baseline = r.read_any_layout ? r.read_any_layout : r.read;
        const double sound_ms = best_ms(5, [&] { baseline(r.sound); });
        const double sound_per_mb = sound_ms / (r.sound.size() / 1e6);
        std::printf("%s: a sound document of %.2f MB reads in %.2f ms (%.2f ms/MB, baseline%s)\n", r.file,
                    r.sound.size() / 1e6, sound_ms, sound_per_mb,
                    r.read_any_layout ? ", by the reader of any layout" : "");
        if (r.read_any_layout)
            std::printf("  (by the quicker way for the written layout: %.2f ms)\n",
                        best_ms(5, [&] { r.read(r.sound); }));
        for (std::size_t size : {kSize, 4 * kSize})
            for (const Hostile& h : hostiles(size)) {
                const std::string text = h.make(r);
                bool ok = false;
                const double ms = best_ms(5, [&] { ok = r.read(text); });
                // A small document is measured against a megabyte's time, so that fixed costs don't count.
                const double ratio = ms / (sound_per_mb * std::max(text.size() / 1e6, 1.0));
                const bool bad = ratio > kBound;
                over |= bad;
                std::printf("  %-32s %6.2f MB  %8.2f ms  %5.2fx  %-6s %s\n", h.name, text.size() / 1e6, ms, ratio,
                            ok ? "reads" : "error", bad ? "OVER THE BOUND" : "");
            }
    }
    std::printf(over ? "some documents are over the bound of %.0fx\n" : "every document within %.0fx\n", kBound);
    return over ? 1 : 0;
}
