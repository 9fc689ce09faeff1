#include "app/editor/panels.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "core/pauses.h"

namespace pellumo {

using namespace ui;

Nodes timeline_blocks(const EditContext& ctx, const Cell<std::optional<std::size_t>>& selected_zoom) {
    const Project& project = ctx.project.get();
    const double d = std::max(project.duration, 0.001);
    const auto selected = selected_zoom.get();
    Nodes blocks;
    for (std::size_t i = 0; i < project.zooms.size(); ++i) {
        const Zoom& z = project.zooms[i];
        blocks.push_back(div(key(std::to_string(i) + "-" + number_text(z.start)),
                             cls(selected == i ? "zoom selected" : "zoom"),
                             css("left", percent_of(z.start, d)), css("width", percent_of(z.end - z.start, d)),
                             on_click([selected_zoom, i] { selected_zoom.set(i); }),
                             printed("%.1f×", z.scale), span(cls("grip start")), span(cls("grip end"))));
    }
    if (project.blanks) {
        for (std::size_t i = 0; i < project.cuts.size(); ++i) {
            const Cut& c = project.cuts[i];
            blocks.push_back(div(key("cut-" + std::to_string(i) + "-" + number_text(c.start)),
                                 cls(c.keep ? "cut kept" : "cut"),
                                 css("left", percent_of(c.start, d)), css("width", percent_of(c.end - c.start, d)),
                                 title(c.keep ? "Kept — click to cut it" : "Cut — click to keep it"),
                                 on_click([ctx, i] { change_now(ctx, [i](Project& p) { toggle_cut(p, i); }); })));
        }
    }
    return blocks;
}

namespace {

// Columns of the waveform: about one per pixel of a wide window's timeline shown whole.
constexpr std::size_t kWaveformColumns = 1600;
// Levels from this many dB below full scale up to full scale fill the waveform's height; quieter is flat.
constexpr double kWaveformFloorDb = 60;

// The waveform's path, made again only when the level track or the take's length changes.
struct WaveformCache {
    std::shared_ptr<const Loudness> loudness;
    double duration = -1;
    std::string path;
};

std::shared_ptr<const Loudness> ready_levels(const AnalysisState& state) {
    const auto* ready = std::get_if<AnalysisState::Ready>(&state.value);
    return ready ? ready->loudness : nullptr;
}

Node trim_handle(const char* edge, double at, double d, const char* hint) {
    return div(key(std::string("trim-") + edge), cls(std::string("trim-handle ") + edge), attr("data-edge", edge),
               title(hint), css("left", percent_of(at, d)));
}

}  // namespace

std::string waveform_path(const Loudness& loudness, double duration, std::size_t columns) {
    const std::size_t n = loudness.db.size();
    if (n == 0 || columns == 0 || !(loudness.window > 0)) return {};
    columns = std::min(columns, n);
    std::vector<double> x(columns), h(columns);
    for (std::size_t c = 0; c < columns; ++c) {
        const std::size_t from = c * n / columns, to = std::max(from + 1, (c + 1) * n / columns);
        float loudest = loudness.db[from];
        for (std::size_t k = from + 1; k < to; ++k) loudest = std::max(loudest, loudness.db[k]);
        x[c] = std::min((from + to) * 0.5 * loudness.window, std::max(duration, 0.0));
        // A level that is not a number draws as silence.
        const double level = (double(loudest) + kWaveformFloorDb) / kWaveformFloorDb;
        h[c] = level > 0 ? std::min(level, 1.0) : 0.0;
    }
    // The upper edge left to right, then the lower edge back: silence is the middle line.
    std::string d;
    d.reserve(columns * 2 * 16 + 8);
    char buf[64];
    for (std::size_t c = 0; c < columns; ++c) {
        std::snprintf(buf, sizeof buf, "%s%.3f %.3f ", c == 0 ? "M" : "L", x[c], 1 - h[c]);
        d += buf;
    }
    for (std::size_t c = columns; c-- > 0;) {
        std::snprintf(buf, sizeof buf, "L%.3f %.3f ", x[c], 1 + h[c]);
        d += buf;
    }
    d += "Z";
    return d;
}

Node timeline_view(Ui& ui, const EditContext& ctx, const Cell<std::optional<std::size_t>>& selected_zoom,
                   const Cell<AnalysisState>& analysis) {
    const Project& project = ctx.project.get();
    const double d = std::max(project.duration, 0.001);

    std::optional<Node> waveform;
    if (auto levels = ready_levels(analysis.get())) {
        auto cache = ui.hold<WaveformCache>("editor " + ctx.folder.get().string() + "/waveform",
                                            [] { return std::make_shared<WaveformCache>(); });
        if (cache->loudness != levels || cache->duration != project.duration) {
            cache->loudness = levels;
            cache->duration = project.duration;
            cache->path = waveform_path(*levels, project.duration, kWaveformColumns);
        }
        waveform = svg(cls("waveform"), attr("viewBox", "0 0 " + number_text(d) + " 2"),
                       attr("preserveAspectRatio", "none"), attr("aria-hidden", "true"),
                       path(attr("d", cache->path), attr("vector-effect", "non-scaling-stroke")));
    }

    // Shaded where the video is trimmed away.
    std::optional<Node> trimmed_start, trimmed_end;
    if (project.trim_start)
        trimmed_start = div(cls("trim-shade"), css("left", "0%"), css("width", percent_of(*project.trim_start, d)));
    if (project.trim_end)
        trimmed_end = div(cls("trim-shade"), css("left", percent_of(*project.trim_end, d)),
                          css("width", percent_of(project.duration - *project.trim_end, d)));

    const auto zoom_by = [&ui](const char* factor) {
        return on_click([&ui, factor] { ui.evaluate(std::string("window.qx.zoomTimeline(") + factor + ")"); });
    };
    return div(cls("timeline-frame"),
        div(cls("timeline-bar"),
            button(title("Zoom out (Ctrl+wheel)"), zoom_by("0.5"), "−"),
            button(title("Show the whole take"), zoom_by("0"), "Fit"),
            button(title("Zoom in (Ctrl+wheel)"), zoom_by("2"), "+")),
        div(id("qx-timeline-scroll"), cls("timeline-scroll"),
            div(id("qx-timeline"), cls("timeline"), owned_by_script(),
                div(id("qx-ruler"), cls("ruler"), owned_by_script("style children")),
                std::move(waveform),
                std::move(trimmed_start), std::move(trimmed_end),
                timeline_blocks(ctx, selected_zoom),
                trim_handle("start", project.trim_start.value_or(0), d, "Drag to trim the start"),
                trim_handle("end", project.trim_end.value_or(project.duration), d, "Drag to trim the end"),
                div(id("qx-playhead"), cls("playhead"), owned_by_script()))));
}

}  // namespace pellumo
