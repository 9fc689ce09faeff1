/*
 * Stores a project as JSON, builds new projects from a recording, and derives what the video keeps
 * and plays from the project's cuts, trims and speed stretches. parse opens the root object and
 * fills a Project field by field. Optional keys that are absent or null leave the field at its
 * default. to_json writes the same keys back, leaving out lists that are empty and values that
 * equal their default, so reading its output gives the same project. kept_segments turns trims and
 * the cuts that apply into sorted stretches of the recording, and output_pieces combines them with
 * the speed stretches. The editing functions keep cuts ordered by start through sort_cuts.
 */
#include "core/project.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/json_read.h"
#include "core/json_write.h"
#include "core/take.h"

namespace pellumo {
namespace {

// ---- reading ----

Result<Zoom> read_zoom(const json::Value& v) {
    auto o = TRY(json::Object::open(v, "a zoom"));
    Zoom z{TRY(o.f64("start")), TRY(o.f64("end")), TRY(o.f32("scale")), TRY(o.f32("x")), TRY(o.f32("y"))};
    // "follow" is optional; without it the zoom keeps its default, and to_json writes the key only
    // when it is true.
    if (o.find("follow")) z.follow = TRY(o.boolean("follow"));
    return z;
}

Result<Cut> read_cut(const json::Value& v) {
    auto o = TRY(json::Object::open(v, "a cut"));
    Cut c{TRY(o.f64("start")), TRY(o.f64("end"))};
    // Both flags are written only when true, so an absent key leaves the cut at its default.
    if (const auto* keep = o.find("keep")) c.keep = TRY(json::as_bool(*keep, "\"keep\""));
    if (const auto* by_hand = o.find("by_hand")) c.by_hand = TRY(json::as_bool(*by_hand, "\"by_hand\""));
    return c;
}

Result<Speed> read_speed(const json::Value& v) {
    auto o = TRY(json::Object::open(v, "a speed stretch"));
    return Speed{TRY(o.f64("start")), TRY(o.f64("end")), TRY(o.f32("rate"))};
}

Result<double> read_split(const json::Value& v) { return json::as_f64(v, "a split"); }

// A background is an object with exactly one key: "Color" with a string, or "Gradient" with a
// two-string array of top and bottom colours. An empty object, two keys or an unknown key all
// reach the final error.
Result<Background> read_background(const json::Value& v) {
    auto o = TRY(json::Object::open(v, "\"background\""));
    if (o.size() == 1) {
        if (const auto* c = o.find("Color")) return Color{TRY(json::as_string(*c, "\"Color\""))};
        if (const auto* g = o.find("Gradient")) {
            auto colors = TRY(json::as_array(*g, "\"Gradient\""));
            if (colors.Size() != 2)
                return fail("\"Gradient\": expected two colours, found " + std::to_string(colors.Size()));
            return Gradient{TRY(json::as_string(colors[0], "\"Gradient\" top colour")),
                            TRY(json::as_string(colors[1], "\"Gradient\" bottom colour"))};
        }
    }
    return fail("\"background\": expected one key, \"Color\" or \"Gradient\"");
}

Result<Aspect> read_aspect(const json::Value& v) {
    auto name = TRY(json::as_string(v, "\"aspect\""));
    // Each aspect's saved name is tested in turn, so any name write_style produces reads back, and
    // anything else fails.
    for (Aspect a : {Aspect::Source, Aspect::Landscape16x9, Aspect::Portrait9x16, Aspect::Square})
        if (name == aspect_name(a)) return a;
    return fail("\"aspect\": unknown aspect \"" + name + "\"");
}

Result<Style> read_style(const json::Value& v) {
    auto o = TRY(json::Object::open(v, "the style"));
    Style s;
    // The keys up to cursor_smoothing are read unconditionally. Each key after them is read only
    // when present, so a file without it keeps the plain Style default and not the new_take_style
    // one.
    s.background = TRY(read_background(*TRY(o.required("background"))));
    s.padding = TRY(o.f32("padding"));
    s.radius = TRY(o.f32("radius"));
    s.shadow = TRY(o.boolean("shadow"));
    s.aspect = TRY(read_aspect(*TRY(o.required("aspect"))));
    s.cursor_scale = TRY(o.f32("cursor_scale"));
    s.cursor_smoothing = TRY(o.f64("cursor_smoothing"));
    if (o.find("follow_new_zooms")) s.follow_new_zooms = TRY(o.boolean("follow_new_zooms"));
    if (o.find("click_rings")) s.click_rings = TRY(o.boolean("click_rings"));
    if (const auto* c = o.find("ring_color")) s.ring_color = TRY(json::as_string(*c, "\"ring_color\""));
    if (o.find("hide_still_pointer")) s.hide_still_pointer = TRY(o.boolean("hide_still_pointer"));
    if (o.find("still_delay")) s.still_delay = TRY(o.f64("still_delay"));
    return s;
}

Result<BlankParams> read_blanks(const json::Value& v) {
    auto o = TRY(json::Object::open(v, "the pause settings"));
    // keep_action is optional; to_json writes it only when it is false.
    BlankParams b{TRY(o.f32("threshold_db")), TRY(o.f64("min_pause_secs")), TRY(o.f64("margin_secs"))};
    if (o.find("keep_action")) b.keep_action = TRY(o.boolean("keep_action"));
    return b;
}

Result<SoundSettings> read_sound(const json::Value& v) {
    auto o = TRY(json::Object::open(v, "the sound settings"));
    SoundSettings s;
    auto in_range = [](std::string_view key, float value, float low, float high) -> Result<float> {
        // The negated form also rejects NaN, since every comparison with NaN is false. For
        // example, a volume of NaN fails just as a volume of -1 does.
        if (!(value >= low && value <= high))
            return fail("\"" + std::string(key) + "\": " + json::number_text(value) + " is out of range: from " +
                        json::number_text(low) + " to " + json::number_text(high));
        return value;
    };
    if (o.find("microphone_volume"))
        s.microphone_volume = TRY(in_range("microphone_volume", TRY(o.f32("microphone_volume")), 0, kLoudestVolume));
    if (o.find("computer_volume"))
        s.computer_volume = TRY(in_range("computer_volume", TRY(o.f32("computer_volume")), 0, kLoudestVolume));
    // A null or missing "reduce_noise" leaves noise reduction unset.
    if (const auto* r = o.find("reduce_noise"); r && !r->IsNull())
        s.reduce_noise = TRY(
            in_range("reduce_noise", TRY(o.f32("reduce_noise")), kLeastNoiseReduction, kMostNoiseReduction));
    if (o.find("even_loudness")) s.even_loudness = TRY(o.boolean("even_loudness"));
    return s;
}

// ---- writing ----

void write_style(json::Writer& w, const Style& s) {
    w.begin_object();
    w.key("background");
    w.begin_object();
    // Mirrors read_background: a one-key object holding either "Color" or a two-colour "Gradient"
    // array.
    if (const auto* c = std::get_if<Color>(&s.background)) {
        w.key("Color"), w.string(c->color);
    } else {
        const auto& g = std::get<Gradient>(s.background);
        w.key("Gradient");
        w.begin_array();
        w.string(g.top);
        w.string(g.bottom);
        w.end_array();
    }
    w.end_object();
    w.key("padding"), w.f32(s.padding);
    w.key("radius"), w.f32(s.radius);
    w.key("shadow"), w.boolean(s.shadow);
    w.key("aspect"), w.string(aspect_name(s.aspect));
    w.key("cursor_scale"), w.f32(s.cursor_scale);
    w.key("cursor_smoothing"), w.f64(s.cursor_smoothing);
    w.key("follow_new_zooms"), w.boolean(s.follow_new_zooms);
    w.key("click_rings"), w.boolean(s.click_rings);
    w.key("ring_color"), w.string(s.ring_color);
    w.key("hide_still_pointer"), w.boolean(s.hide_still_pointer);
    w.key("still_delay"), w.f64(s.still_delay);
    w.end_object();
}

}  // namespace

// These names are the saved form of an aspect, and read_aspect matches against them. The return
// after the switch covers values outside the four enumerators.
const char* aspect_name(Aspect a) {
    switch (a) {
        case Aspect::Source: return "Source";
        case Aspect::Landscape16x9: return "Landscape16x9";
        case Aspect::Portrait9x16: return "Portrait9x16";
        case Aspect::Square: return "Square";
    }
    return "Source";
}

// New takes get the following zooms, click rings and hidden still pointer switched on. Styles read
// from files start from plain Style defaults instead.
Style new_take_style() {
    Style s;
    s.follow_new_zooms = true;
    s.click_rings = true;
    s.hide_still_pointer = true;
    return s;
}

Project Project::from_recording(double duration, std::uint32_t width, std::uint32_t height, const EventLog& events) {
    Project p;
    p.duration = duration;
    p.width = width;
    p.height = height;
    p.style = new_take_style();
    // The style has to be set first, because the automatic zooms take their follow flag from it.
    // The new project has no cuts and no pause settings, so pause removal starts off.
    p.zooms = auto_zooms(events.clicks, duration, p.style.follow_new_zooms);
    return p;
}

Result<Project> Project::create_for_take(const std::filesystem::path& folder, double duration, std::uint32_t width,
                                         std::uint32_t height) {
    const TakeFiles take{folder};
    const EventLog events = EventLog::load_or_empty(take.events());
    Project p = from_recording(duration, width, height, events);
    // The project is written before it is returned, so a take whose project file cannot be written
    // yields the save error instead of a project.
    TRY(p.save(take.project()));
    return p;
}

Result<Project> Project::parse(std::string_view text) {
    auto doc = TRY(json::parse(text));
    auto o = TRY(json::Object::open(doc.root(), "the project"));
    Project p;
    p.duration = TRY(o.f64("duration"));
    // Every frame of the preview is computed up front, so an absurd length would ask for more memory
    // than any machine has; no recording lasts longer than a day.
    if (!(p.duration >= 0 && p.duration <= kLongestTake))
        return fail("\"duration\": " + json::number_text(p.duration) + " is out of range: a take lasts from 0 to " +
                    json::number_text(kLongestTake) + " seconds");
    p.width = TRY(o.u32("width"));
    p.height = TRY(o.u32("height"));
    p.zooms = TRY(json::read_list<Zoom>(*TRY(o.required("zooms")), "zooms", kMostZooms, read_zoom));
    if (const auto* style = o.find("style")) p.style = TRY_CONTEXT(read_style(*style), "\"style\"");
    // A null "blanks" means the same as a missing one: pause removal stays off.
    if (const auto* blanks = o.find("blanks"); blanks && !blanks->IsNull())
        p.blanks = TRY_CONTEXT(read_blanks(*blanks), "\"blanks\"");
    if (const auto* cuts = o.find("cuts")) p.cuts = TRY(json::read_list<Cut>(*cuts, "cuts", kMostCuts, read_cut));
    if (const auto* t = o.find("trim_start"); t && !t->IsNull()) p.trim_start = TRY(o.f64("trim_start"));
    if (const auto* t = o.find("trim_end"); t && !t->IsNull()) p.trim_end = TRY(o.f64("trim_end"));
    if (const auto* speeds = o.find("speeds"))
        p.speeds = TRY(json::read_list<Speed>(*speeds, "speeds", kMostCuts, read_speed));
    if (const auto* splits = o.find("splits"))
        p.splits = TRY(json::read_list<double>(*splits, "splits", kMostCuts, read_split));
    if (o.find("mute_fast_sound")) p.mute_fast_sound = TRY(o.boolean("mute_fast_sound"));
    if (const auto* sound = o.find("sound")) p.sound = TRY_CONTEXT(read_sound(*sound), "\"sound\"");
    return p;
}

Result<Project> Project::load(const std::filesystem::path& path) { return json::load_file(path, &Project::parse); }

std::string Project::to_json() const {
    json::Writer w(json::Writer::Layout::Pretty);
    // An estimate of the output size, so that the buffer seldom grows while writing.
    w.buffer().reserve(512 + 120 * zooms.size() + 80 * cuts.size());
    w.begin_object();
    w.key("duration"), w.f64(duration);
    w.key("width"), w.u64(width);
    w.key("height"), w.u64(height);
    w.key("zooms");
    w.begin_array();
    for (const auto& z : zooms) {
        w.begin_object();
        w.key("start"), w.f64(z.start);
        w.key("end"), w.f64(z.end);
        w.key("scale"), w.f32(z.scale);
        w.key("x"), w.f32(z.x);
        w.key("y"), w.f32(z.y);
        if (z.follow) w.key("follow"), w.boolean(true);
        w.end_object();
    }
    w.end_array();
    w.key("style");
    write_style(w, style);
    if (blanks) {
        w.key("blanks");
        w.begin_object();
        w.key("threshold_db"), w.f32(blanks->threshold_db);
        w.key("min_pause_secs"), w.f64(blanks->min_pause_secs);
        w.key("margin_secs"), w.f64(blanks->margin_secs);
        // Only a false keep_action is written. A missing key reads back as the default.
        if (!blanks->keep_action) w.key("keep_action"), w.boolean(false);
        w.end_object();
    }
    if (!cuts.empty()) {
        w.key("cuts");
        w.begin_array();
        for (const auto& c : cuts) {
            w.begin_object();
            w.key("start"), w.f64(c.start);
            w.key("end"), w.f64(c.end);
            if (c.keep) w.key("keep"), w.boolean(true);
            if (c.by_hand) w.key("by_hand"), w.boolean(true);
            w.end_object();
        }
        w.end_array();
    }
    if (trim_start) w.key("trim_start"), w.f64(*trim_start);
    if (trim_end) w.key("trim_end"), w.f64(*trim_end);
    if (!speeds.empty()) {
        w.key("speeds");
        w.begin_array();
        for (const auto& sp : speeds) {
            w.begin_object();
            w.key("start"), w.f64(sp.start);
            w.key("end"), w.f64(sp.end);
            w.key("rate"), w.f32(sp.rate);
            w.end_object();
        }
        w.end_array();
    }
    if (!splits.empty()) {
        w.key("splits");
        w.begin_array();
        for (double t : splits) w.f64(t);
        w.end_array();
    }
    if (!mute_fast_sound) w.key("mute_fast_sound"), w.boolean(false);
    // The "sound" object is written only when some setting differs from the defaults, so a project
    // with default sound omits the key.
    if (sound != SoundSettings{}) {
        w.key("sound");
        w.begin_object();
        w.key("microphone_volume"), w.f32(sound.microphone_volume);
        w.key("computer_volume"), w.f32(sound.computer_volume);
        if (sound.reduce_noise) w.key("reduce_noise"), w.f32(*sound.reduce_noise);
        w.key("even_loudness"), w.boolean(sound.even_loudness);
        w.end_object();
    }
    w.end_object();
    return w.take();
}

Result<void> Project::save(const std::filesystem::path& path) const {
    auto written = write_text_file(path, to_json());
    // The write error gets the path as context, so the message tells which file failed.
    if (!written) return fail(std::move(written).error().context(path.string()));
    return {};
}

std::vector<Span> Project::kept_segments() const {
    // The video runs from `first` to `last`: the whole recording unless its ends are trimmed.
    const double first = std::clamp(trim_start.value_or(0.0), 0.0, std::max(duration, 0.0));
    const double last = std::clamp(trim_end.value_or(duration), 0.0, std::max(duration, 0.0));
    std::vector<Span> cut;
    for (const auto& c : cuts) {
        // Pause cuts apply while pause removal is on; cuts by hand always.
        if (c.keep || !(blanks || c.by_hand)) continue;
        const double s = std::max(c.start, first);
        const double e = std::min(c.end, last);
        // Each cut is clipped to the trimmed range, and a cut lying wholly outside it disappears.
        // For example, with first 1, the cut [0.5, 2] becomes [1, 2].
        if (e > s) cut.emplace_back(s, e);
    }
    std::sort(cut.begin(), cut.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
    std::vector<Span> kept;
    double p = first;
    for (const auto& [s, e] : cut) {
        if (p < s) kept.emplace_back(p, s);
        // Taking the maximum means an overlapping cut never moves p back. For example, cuts [3, 5]
        // and [4, 6] in a take of length 10 keep [0, 3] and [6, 10].
        p = std::max(p, e);
    }
    if (p < last) kept.emplace_back(p, last);
    return kept;
}

std::vector<Piece> Project::output_pieces() const {
    // A hand-edited list may be unsorted or overlap: each stretch starts where the one before ended at the earliest.
    std::vector<Speed> sorted = speeds;
    // After sorting, each start is pushed to the previous end, and stretches left empty are
    // dropped. For example, [2, 5] and [4, 8] become [2, 5] and [5, 8], while [2, 5] and [3, 4]
    // leave only [2, 5].
    std::sort(sorted.begin(), sorted.end(), [](const Speed& a, const Speed& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < sorted.size(); ++i) sorted[i].start = std::max(sorted[i].start, sorted[i - 1].end);
    std::erase_if(sorted, [](const Speed& s) { return !(s.end > s.start); });
    const auto kept = kept_segments();
    return pellumo::output_pieces(kept, sorted);
}

namespace {

void sort_cuts(std::vector<Cut>& cuts) {
    // A stable sort keeps cuts that share a start in their existing order.
    std::stable_sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.start < b.start; });
}

}  // namespace

// The cut is clamped to the take. It is ignored when shorter than kShortestCut (a NaN length also
// fails the negated test) or when the list is full. By-hand cuts that overlap or touch it are
// merged into it. For example, an existing [2, 4] and a new [3, 6] become one cut [2, 6]. Pause
// cuts are left as they are.
void cut_by_hand(Project& p, double start, double end) {
    start = std::max(start, 0.0);
    end = std::min(end, p.duration);
    if (!(end - start >= kShortestCut) || p.cuts.size() >= kMostCuts) return;
    Cut cut{start, end, false, true};
    std::erase_if(p.cuts, [&cut](const Cut& c) {
        if (!c.by_hand || c.end < cut.start || c.start > cut.end) return false;
        cut.start = std::min(cut.start, c.start);
        cut.end = std::max(cut.end, c.end);
        return true;
    });
    p.cuts.push_back(cut);
    sort_cuts(p.cuts);
}

void set_cut_span(Project& p, std::size_t index, double start, double end) {
    if (index >= p.cuts.size() || std::isnan(start) || std::isnan(end)) return;
    // lo and hi are the nearest by-hand neighbours before and after the cut, or the take's ends,
    // so the cut cannot be dragged across another by-hand cut.
    double lo = 0, hi = p.duration;
    for (std::size_t i = 0; i < p.cuts.size(); ++i) {
        const Cut& c = p.cuts[i];
        if (i == index || !c.by_hand) continue;
        if (c.end <= p.cuts[index].start) lo = std::max(lo, c.end);
        if (c.start >= p.cuts[index].end) hi = std::min(hi, c.start);
    }
    Cut& c = p.cuts[index];
    const bool start_moved = start != c.start;
    start = std::clamp(start, lo, std::max(lo, hi - kShortestCut));
    end = std::clamp(end, std::min(hi, lo + kShortestCut), hi);
    // Clamping can leave the span shorter than kShortestCut. In that case the edge being dragged
    // gives way and the other edge stays where it is.
    if (end - start < kShortestCut) {
        if (start_moved)
            start = end - kShortestCut;
        else
            end = start + kShortestCut;
    }
    // An unchanged span returns here, so a pause cut is not turned into a by-hand cut just by
    // touching it.
    if (start == c.start && end == c.end) return;
    c.start = start;
    c.end = end;
    // An edited cut becomes a by-hand cut that applies even while pause removal is off.
    c.by_hand = true;
    c.keep = false;
    sort_cuts(p.cuts);
}

void remove_cut(Project& p, std::size_t index) {
    // An index past the end is ignored.
    if (index < p.cuts.size()) p.cuts.erase(p.cuts.begin() + static_cast<std::ptrdiff_t>(index));
}

void set_trim_start(Project& p, double t) {
    // The trimmed video stays at least kShortestTrimmed long. A start of zero or less clears the
    // trim, since trimming to 0 is the same as no trim.
    t = std::min(t, p.trim_end.value_or(p.duration) - kShortestTrimmed);
    if (t > 0)
        p.trim_start = t;
    else
        p.trim_start.reset();  // also a time that is not a number
}

void set_trim_end(Project& p, double t) {
    // The end stays at least kShortestTrimmed after the trim start. An end at or beyond the
    // duration clears the trim, and so does NaN, because the comparison fails.
    t = std::max(t, p.trim_start.value_or(0.0) + kShortestTrimmed);
    if (t < p.duration)
        p.trim_end = t;
    else
        p.trim_end.reset();
}

// Returns the complement of the sorted kept stretches within [0, duration]. For example, kept [2,
// 10] in a take of length 10 leaves [0, 2] removed.
std::vector<Span> removed_stretches(std::span<const Span> kept, double duration) {
    std::vector<Span> removed;
    double q = 0;
    for (const auto& [s, e] : kept) {
        if (q < s) removed.emplace_back(q, s);
        q = e;
    }
    if (q < duration) removed.emplace_back(q, duration);
    return removed;
}

double kept_duration(std::span<const Span> kept) {
    double total = 0;
    for (const auto& [s, e] : kept) total += e - s;
    return total;
}

bool is_kept(std::span<const Span> kept, double t) {
    // Stretches are half-open, so a time exactly at a stretch's end counts as not kept.
    return std::any_of(kept.begin(), kept.end(), [t](const Span& k) { return k.first <= t && t < k.second; });
}

std::string format_duration(double seconds) {
    // Saturated rather than overflowed: a length beyond any recording still prints as a length.
    constexpr double kMost = 9223372036854775807.0;
    const long long total =
        seconds > 0 ? (seconds < kMost ? static_cast<long long>(seconds) : std::numeric_limits<long long>::max()) : 0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld", total / 60, total % 60);
    return buf;
}

}  // namespace pellumo
