#include "core/events.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/json_read.h"
#include "core/json_write.h"

namespace pellumo {
namespace {

Result<CursorSample> read_sample(const json::Value& v) {
    auto o = TRY(json::Object::open(v, "a cursor sample"));
    return CursorSample{TRY(o.f64("t")), TRY(o.f32("x")), TRY(o.f32("y"))};
}

Result<Click> read_click(const json::Value& v) {
    auto o = TRY(json::Object::open(v, "a click"));
    Click c{TRY(o.f64("t")), TRY(o.f32("x")), TRY(o.f32("y"))};
    auto button = TRY(o.string("button"));
    if (button == "Left")
        c.button = Button::Left;
    else if (button == "Right")
        c.button = Button::Right;
    else
        return fail("\"button\": unknown button \"" + button + "\", expected \"Left\" or \"Right\"");
    return c;
}

}  // namespace

Result<std::string> read_text_file(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) return fail(errno_text(errno));
    std::string text;
    char buf[1 << 16];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f.get())) text.append(buf, n);
    if (std::ferror(f.get())) return fail(errno_text(errno));
    return text;
}

Result<EventLog> EventLog::parse(std::string_view text) {
    auto doc = TRY(json::parse(text));
    auto o = TRY(json::Object::open(doc.root(), "the pointer log"));
    EventLog log;
    log.cursor = TRY(json::read_list<CursorSample>(*TRY(o.required("cursor")), "cursor", read_sample));
    log.clicks = TRY(json::read_list<Click>(*TRY(o.required("clicks")), "clicks", read_click));
    return log;
}

Result<EventLog> EventLog::load(const std::filesystem::path& path) { return json::load_file(path, &EventLog::parse); }

EventLog EventLog::load_or_empty(const std::filesystem::path& path) { return load(path).value_or(EventLog{}); }

std::string EventLog::to_json() const {
    json::Writer w;
    // About 40 bytes a sample: reserve once so an hour-long log is written without regrowing.
    w.buffer().reserve(48 * cursor.size() + 64 * clicks.size() + 32);
    w.begin_object();
    w.key("cursor");
    w.begin_array();
    for (const auto& s : cursor) {
        w.begin_object();
        w.key("t"), w.f64(s.t);
        w.key("x"), w.f32(s.x);
        w.key("y"), w.f32(s.y);
        w.end_object();
    }
    w.end_array();
    w.key("clicks");
    w.begin_array();
    for (const auto& c : clicks) {
        w.begin_object();
        w.key("t"), w.f64(c.t);
        w.key("x"), w.f32(c.x);
        w.key("y"), w.f32(c.y);
        w.key("button"), w.string(c.button == Button::Left ? "Left" : "Right");
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

Result<Loudness> Loudness::parse(std::string_view text) {
    auto doc = TRY(json::parse(text));
    auto o = TRY(json::Object::open(doc.root(), "the sound level track"));
    Loudness l;
    l.window = TRY(o.f64("window"));
    auto levels = TRY(json::as_array(*TRY(o.required("db")), "\"db\""));
    l.db.reserve(levels.Size());
    for (const auto& v : levels) l.db.push_back(TRY(json::as_f32(v, "\"db\" item " + std::to_string(l.db.size()))));
    return l;
}

Result<Loudness> Loudness::load(const std::filesystem::path& path) { return json::load_file(path, &Loudness::parse); }

std::string Loudness::to_json() const {
    json::Writer w;
    w.buffer().reserve(12 * db.size() + 32);
    w.begin_object();
    w.key("window"), w.f64(window);
    w.key("db");
    w.begin_array();
    for (float v : db) w.f32(v);
    w.end_array();
    w.end_object();
    return w.take();
}

std::optional<Point> pointer_at(std::span<const CursorSample> samples, double t) {
    if (samples.empty()) return std::nullopt;
    const auto k = static_cast<std::size_t>(
        std::upper_bound(samples.begin(), samples.end(), t, [](double t, const CursorSample& s) { return t < s.t; }) -
        samples.begin());
    if (k == 0) return Point{samples.front().x, samples.front().y};
    if (k == samples.size()) return Point{samples.back().x, samples.back().y};
    const auto& a = samples[k - 1];
    const auto& b = samples[k];
    const auto f = static_cast<float>((t - a.t) / (b.t - a.t));
    return Point{a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f};
}

}  // namespace pellumo
