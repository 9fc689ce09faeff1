#include "app/editor/editor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "app/assets/assets.h"
#include "app/editor/panels.h"
#include "app/editor/track_feed.h"
#include "app/media_server.h"
#include "core/json_read.h"
#include "core/take.h"
#include "core/zoom.h"
#include "export/media_index.h"
#include "library/library.h"
#include "render/compose.h"
#include "render/scene.h"

namespace pellumo {

using namespace ui;

namespace {

constexpr const char* kNoRoom = "There's no room for a zoom here: move the playhead to a gap.";
const std::string kNoMore = "This take has " + std::to_string(kMostZooms) + " zooms, the most a take holds.";

// The message channel of the preview script: `window.qx.send` posts to the page's "pellumo" handler.
constexpr const char* kOpenChannel =
    "window.qx.send = function (m) { window.webkit.messageHandlers.pellumo.postMessage(m); };";

// The recording's address with the media server, held while the editor shows the take.
struct MediaRegistration {
    std::optional<std::string> url;
    explicit MediaRegistration(const std::filesystem::path& file) : url(media_url(file)) {}
    MediaRegistration(const MediaRegistration&) = delete;
    MediaRegistration& operator=(const MediaRegistration&) = delete;
    ~MediaRegistration() {
        if (url) release_media_url(*url);
    }
};

// A section of the inspector folded to its heading, with what it holds in a word; a click opens it.
Node folded(const char* section, const char* heading, std::string summary, std::function<void()> open) {
    return div(cls(std::string(section) + " folded"),
               button(cls("fold"), on_click(std::move(open)), span(cls("heading"), heading),
                      span(cls("summary"), std::move(summary))));
}

// A folded section's heading alone, its summary kept for the pointer's tooltip.
Node folded_short(const char* section, const char* heading, std::string summary, std::function<void()> open) {
    return div(cls(std::string(section) + " folded"),
               button(cls("fold"), title(std::move(summary)), on_click(std::move(open)), span(cls("heading"), heading)));
}

std::string frame_name(Aspect aspect) {
    switch (aspect) {
        case Aspect::Source: return "Screen";
        case Aspect::Landscape16x9: return "16:9";
        case Aspect::Portrait9x16: return "9:16";
        case Aspect::Square: return "1:1";
    }
    return "Screen";
}

std::string pauses_summary(const Project& project) {
    if (!project.blanks) return "Off";
    const std::size_t n = removed_cut_count(project.cuts);
    return n == 1 ? "1 cut" : std::to_string(n) + " cuts";
}

std::string background_css(const Background& background) {
    if (const auto* c = std::get_if<Color>(&background)) return c->color;
    const auto& g = std::get<Gradient>(background);
    return "linear-gradient(to bottom, " + g.top + ", " + g.bottom + ")";
}

// Everything the editor keeps for one open take, from its first render to the render that no longer shows it.
struct Loaded {
    EditorState state;
    std::shared_ptr<const EventLog> log;
    MediaRegistration media;
    std::shared_ptr<void> route;              // the in-window route "media"
    TrackFeed track;                          // the page's track, brought up to date when the project changes
    std::optional<std::uint64_t> track_seen;  // the version of the project the page's track was brought to
    bool channel_ended = false;
    std::shared_ptr<void> level_job;  // the level track for the waveform, found when the take has none
    std::vector<SoundSource> sound_sources;  // what the recording's sound streams hold, in order
    std::optional<SoundSettings> sound_sent;  // the volumes the page plays at
    std::shared_ptr<void> channel;    // last: it goes first, before the state its messages write

    Loaded(Ui& ui, const Project& project, const std::filesystem::path& folder, std::shared_ptr<const EventLog> log);
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    void add_zoom_at_playhead();
    // The level track for the timeline's waveform, when the take has none and doesn't cut its pauses (the pause panel
    // finds it then). Asked for once the picture is up: the analysis would slow the program's start.
    void find_waveform(Ui& ui);
    void receive(const std::string& json);
    void on_key(const Msg::Key& key);
    void on_trim(const Msg::Trim& trim);
    void on_drag(const Msg::Drag& drag);
    void on_focus(const Msg::Focus& focus);
    void on_stretch(const Msg::Stretch& stretch);
    void on_edge(const Msg::Edge& edge);

    // The zoom a drag on the timeline holds, as it was when the drag began.
    struct Held {
        std::uint32_t gesture;
        std::size_t zoom;
        Zoom was;
    };
    std::optional<Held> held;
};

AnalysisState initial_analysis(const std::filesystem::path& folder) {
    auto loudness = Loudness::load(TakeFiles{folder}.loudness());
    if (!loudness) return {AnalysisState::Idle{}};
    return {AnalysisState::Ready{std::make_shared<const Loudness>(std::move(*loudness))}};
}

Loaded::Loaded(Ui& ui, const Project& project, const std::filesystem::path& folder, std::shared_ptr<const EventLog> log)
    : state{
          .ctx = {.project = ui.cell(project),
                  .history = ui.cell(History{}),
                  .pending = ui.cell(std::optional<Project>{}),
                  .folder = ui.cell(folder),
                  .message = ui.cell(std::optional<std::string>{})},
          .selected_zoom = ui.cell(std::optional<std::size_t>{}),
          .playhead = ui.cell(0.0),
          .playing = ui.cell(false),
          .use_fallback = ui.cell(false),
          .video_failed = ui.cell(false),
          .analysis = ui.cell(initial_analysis(folder)),
          .keys_shown = ui.cell(false),
          // A take that cuts its pauses opens on their settings.
          .pauses_open = ui.cell(project.blanks.has_value()),
          .sound_open = ui.cell(false),
          .timeline_window = ui.cell(TimelineWindow{}),
          .selection = ui.cell(std::optional<Span>{}),
      },
      log(log),
      media(TakeFiles{folder}.screen()),
      route(ui.page().add_route("media", [](std::string_view path, std::optional<std::string_view> range) {
          MediaRouteResponse r = answer_media_route(path, range);
          return Response{r.status, std::move(r.headers), std::move(r.body)};
      })),
      track(std::move(log)),
      sound_sources(recorded_sound_sources(TakeFiles{folder}.screen())) {
    // The script goes in before the first track and before the channel opens; a second copy is ignored by it, and
    // the last take's track goes before this take's document comes.
    ui.evaluate(std::string(preview_script()));
    ui.evaluate("window.qx.awaitTrack()");
    channel = ui.page().listen([this](std::string json) { receive(json); });
    ui.evaluate(kOpenChannel);
}

void Loaded::find_waveform(Ui& ui) {
    if (!level_job && !state.ctx.project.get().blanks) level_job = find_level_track(ui, state.ctx, state.analysis, log);
}

void Loaded::add_zoom_at_playhead() {
    const double t = state.playhead.get();
    const Project& project = state.ctx.project.get();
    const Zoom zoom = new_zoom_at(t, project.duration, log->cursor, project.style.follow_new_zooms);
    const auto index = edit(state.ctx, [&](Project& p) { return insert_zoom(p.zooms, zoom); });
    if (!commit(state.ctx)) return;
    if (index)
        state.selected_zoom.set(*index);
    else
        state.ctx.message.set(state.ctx.project.get().zooms.size() >= kMostZooms ? kNoMore : kNoRoom);
}

void Loaded::receive(const std::string& json) {
    if (channel_ended) return;
    auto msg = Msg::parse(json);
    if (!msg) {
        // Something that is not a message means the channel can't be trusted any more.
        channel_ended = true;
        return;
    }
    if (const auto* tick = std::get_if<Msg::Tick>(&msg->value)) {
        state.playhead.set(tick->t);
        if (state.playing.get() != tick->playing) state.playing.set(tick->playing);
    } else if (const auto* key = std::get_if<Msg::Key>(&msg->value)) {
        on_key(*key);
    } else if (const auto* drag = std::get_if<Msg::Drag>(&msg->value)) {
        on_drag(*drag);
    } else if (const auto* trim = std::get_if<Msg::Trim>(&msg->value)) {
        on_trim(*trim);
    } else if (const auto* view = std::get_if<Msg::View>(&msg->value)) {
        if (state.timeline_window.get() != view->window) state.timeline_window.set(view->window);
    } else if (const auto* stretch = std::get_if<Msg::Stretch>(&msg->value)) {
        on_stretch(*stretch);
    } else if (const auto* edge = std::get_if<Msg::Edge>(&msg->value)) {
        on_edge(*edge);
    } else {
        on_focus(std::get<Msg::Focus>(msg->value));
    }
}

// A trim handle's drag is one edit, committed on release like a slider's.
void Loaded::on_trim(const Msg::Trim& trim) {
    if (trim.edge == "start")
        edit(state.ctx, [&](Project& p) { set_trim_start(p, trim.t); });
    else if (trim.edge == "end")
        edit(state.ctx, [&](Project& p) { set_trim_end(p, trim.t); });
    if (trim.done) commit(state.ctx);
}

// Each position of the pointer is one `edit`, the release one `commit`: a whole drag is one undo step, saved once.
void Loaded::on_drag(const Msg::Drag& d) {
    const auto& ctx = state.ctx;
    if (!held || held->gesture != d.gesture) {
        const auto& zooms = ctx.project.get().zooms;
        if (d.zoom >= zooms.size()) return;
        held = Held{d.gesture, d.zoom, zooms[d.zoom]};
        if (state.selected_zoom.get() != held->zoom) state.selected_zoom.set(held->zoom);
    }
    const double shift = (d.to - d.from) * std::max(ctx.project.get().duration, 0.001);
    if (std::isfinite(shift)) {
        edit(ctx, [&](Project& p) {
            if (held->zoom < p.zooms.size()) drag_zoom(p.zooms, held->zoom, held->was, d.part, shift, p.duration);
        });
    }
    if (d.done) {
        commit(ctx);
        held.reset();
    }
}

void Loaded::on_focus(const Msg::Focus& f) {
    const auto& ctx = state.ctx;
    // Only the zoom that is still the selected one: the page may have picked the point before a change of selection.
    if (state.selected_zoom.get() == f.zoom && std::isfinite(f.x) && std::isfinite(f.y)) {
        edit(ctx, [&](Project& p) {
            if (f.zoom >= p.zooms.size()) return;
            p.zooms[f.zoom].x = static_cast<float>(std::clamp(f.x, 0.0, 1.0));
            p.zooms[f.zoom].y = static_cast<float>(std::clamp(f.y, 0.0, 1.0));
        });
    }
    if (f.done) commit(ctx);
}

void Loaded::on_stretch(const Msg::Stretch& m) {
    const Project& p = state.ctx.project.get();
    if (!std::isfinite(m.from) || !std::isfinite(m.to)) return;
    Span picked = m.from == m.to ? stretch_between_splits(p.splits, m.from, p.duration)
                                 : Span{std::min(m.from, m.to), std::max(m.from, m.to)};
    picked = {std::clamp(picked.first, 0.0, p.duration), std::clamp(picked.second, 0.0, p.duration)};
    if (picked.second > picked.first) state.selection.set(picked);
}

// Each position is one `edit`, the release one `commit`: a drag of an edge is one undo step.
void Loaded::on_edge(const Msg::Edge& m) {
    const auto& ctx = state.ctx;
    if (std::isfinite(m.start) && std::isfinite(m.end)) {
        edit(ctx, [&](Project& p) {
            if (m.what == "cut")
                set_cut_span(p, m.index, m.start, m.end);
            else if (m.what == "speed")
                set_speed_span(p.speeds, m.index, m.start, m.end, p.duration);
        });
    }
    if (m.done) commit(ctx);
}

void Loaded::on_key(const Msg::Key& k) {
    const auto& ctx = state.ctx;
    if (k.key == "z" && !k.cmd && !k.shift) {
        add_zoom_at_playhead();
    } else if (k.key == "z" && k.cmd && !k.shift) {
        undo(ctx);
    } else if ((k.key == "z" || k.key == "Z") && k.cmd && k.shift) {
        redo(ctx);
    } else if ((k.key == "s" || k.key == "S") && !k.cmd) {
        split_at_playhead(state);
    } else if ((k.key == "Delete" || k.key == "Backspace") && !k.cmd && state.selection.get()) {
        remove_selection(state);
    } else if ((k.key == "Delete" || k.key == "Backspace") && !k.cmd) {
        if (const auto i = state.selected_zoom.get()) {
            edit(ctx, [&](Project& p) {
                if (*i < p.zooms.size()) p.zooms.erase(p.zooms.begin() + static_cast<std::ptrdiff_t>(*i));
            });
            commit(ctx);
        }
    } else if (k.key == "Escape" && !k.cmd) {
        // The list of keys closes first; the selection goes with the next Escape.
        if (state.keys_shown.get())
            state.keys_shown.set(false);
        else if (state.selection.get())
            state.selection.set(std::nullopt);
        else
            state.selected_zoom.set(std::nullopt);
    } else if (k.key == "?" && !k.cmd) {
        state.keys_shown.set(!state.keys_shown.get());
    }
}

Node loaded_view(Ui& ui, const std::shared_ptr<Loaded>& self) {
    const EditorState& st = self->state;
    const EditContext& ctx = st.ctx;
    const Project& project = ctx.project.get();

    // The page takes the track after the patch of this render, as it would take the whole track.
    if (ctx.project.version() != self->track_seen) {
        self->track_seen = ctx.project.version();
        ui.after_render([&ui, self] {
            if (auto script = self->track.update(self->state.ctx.project.get())) ui.evaluate(std::move(*script));
        });
    }

    // The page plays the recording's sound streams, each at its source's volume: the first is the picture's own.
    if (project.sound != self->sound_sent) {
        self->sound_sent = project.sound;
        const auto volume = [&](std::size_t stream) {
            if (stream >= self->sound_sources.size()) return std::string(stream == 0 ? "1" : "null");
            return number_text((self->sound_sources[stream] == SoundSource::Microphone
                                    ? project.sound.microphone_volume
                                    : project.sound.computer_volume) /
                               100);
        };
        ui.after_render([&ui, script = "window.qx.setVolumes(" + volume(0) + ", " + volume(1) + ")"] {
            ui.evaluate(script);
        });
    }

    const std::string src = video_source(self->media.url, st.use_fallback.get());
    const auto kept = std::max(0.0, output_duration(project.output_pieces()));
    const OutputSize out = output_size(project, kTrackLongSide);
    const auto selected = st.selected_zoom.get();
    const auto toggle = [&ui] { ui.evaluate("window.qx.toggle()"); };

    const bool zoom_selected = selected && *selected < project.zooms.size();
    // A zoom picked on the timeline shows its settings at once.
    const bool sound_open = st.sound_open.get() && !zoom_selected;
    const bool pauses_open = st.pauses_open.get() && !zoom_selected && !sound_open;
    // Opening the pause or sound settings lets go of the zoom whose settings they replace; opening one closes the
    // other.
    const auto open_pauses = [c = st.pauses_open, sound = st.sound_open, zoom = st.selected_zoom](bool open) {
        return [c, sound, zoom, open] {
            if (open) zoom.set(std::nullopt);
            sound.set(false);
            c.set(open);
        };
    };
    const auto open_sound = [c = st.sound_open, zoom = st.selected_zoom] {
        zoom.set(std::nullopt);
        c.set(true);
    };
    return div(
        cls(zoom_selected ? "editor picks-focus" : "editor"), key("editor " + ctx.folder.get().string()),
        div(cls("canvas"),
            div(cls("stage-wrap"),
                div(id("qx-stage"), cls("stage"), owned_by_script(),
                    div(cls("background"), css("background", background_css(project.style.background))),
                    div(id("qx-content"), cls("content"), owned_by_script(),
                        video(id("qx-video"), key("video " + src), owned_by_script(), attr("src", src),
                              attr("preload", "auto"), flag("playsinline", true), on_click(toggle),
                              on("loadedmetadata",
                                 [st](const Event&) {
                                     if (st.video_failed.get()) st.video_failed.set(false);
                                 }),
                              // The first picture is up, or will never be: the sound may be listened to now.
                              on("loadeddata",
                                 [&ui, weak = std::weak_ptr<Loaded>(self)](const Event&) {
                                     if (auto me = weak.lock()) me->find_waveform(ui);
                                 }),
                              on("error",
                                 [&ui, st, weak = std::weak_ptr<Loaded>(self)](const Event&) {
                                     if (st.use_fallback.get()) {
                                         st.video_failed.set(true);
                                         if (auto me = weak.lock()) me->find_waveform(ui);
                                     } else {
                                         st.use_fallback.set(true);
                                     }
                                 }))),
                    // Click rings, in output pixels over the whole stage; the script makes its circles.
                    svg(id("qx-ring"), cls("ring"), owned_by_script("style children"),
                        attr("viewBox", "0 0 " + std::to_string(out.width) + " " + std::to_string(out.height)),
                        attr("preserveAspectRatio", "none")),
                    svg(id("qx-cursor"), cls("cursor"), owned_by_script(),
                        attr("viewBox", "0 0 20 " + number_text(kPointerBoxHeight)),
                        path(attr("d", cursor_path_data()), attr("fill", "#000"), attr("stroke", "#fff"),
                             attr("stroke-width", "1.6"), attr("stroke-linejoin", "round"))))),
            when(st.video_failed.get(), [] { return p(cls("error"), "The recording can't be played here."); }),
            div(cls("transport"), button(cls("play"), on_click(toggle), st.playing.get() ? "❚❚" : "▶"),
                span(cls("time"), span(id("qx-time"), owned_by_script("style text"), "0:00"),
                     " / " + format_duration(kept)),
                span(cls("spacer")), button(title("Z"), on_click([self] { self->add_zoom_at_playhead(); }), "+ Zoom"),
                button(title("S"), on_click([st] { split_at_playhead(st); }), "Split"),
                button(title("Ctrl+Z"), flag("disabled", !can_undo(ctx)), on_click([ctx] { undo(ctx); }), "Undo"),
                button(title("Ctrl+Shift+Z"), flag("disabled", !can_redo(ctx)), on_click([ctx] { redo(ctx); }),
                       "Redo")),
            timeline_view(ui, ctx, st.selected_zoom, st.analysis, st.timeline_window.get(), st.selection.get()),
            when(ctx.message.get().has_value(), [&] { return p(cls("error"), *ctx.message.get()); }),
            when(st.keys_shown.get(), [&] { return keys_overlay(st.keys_shown); })),
        aside(
            cls("inspector"), when(st.selection.get().has_value(), [&] { return stretch_panel(st); }),
            zoom_selected ? zoom_panel(ui, ctx, *selected, st.selected_zoom)
            : pauses_open || sound_open
                ? folded("look", "Style", frame_name(project.style.aspect) + " frame", open_pauses(false))
                : style_panel(ctx),
            // Both folded, the pause and sound settings share a line, so that the style fits above the export.
            when(!pauses_open && !sound_open,
                 [&] {
                     return div(cls("folds"), folded("blanks", "Blanks", pauses_summary(project), open_pauses(true)),
                                folded_short("sound", "Sound", sound_summary(project.sound, self->sound_sources),
                                             open_sound));
                 }),
            when(sound_open,
                 [&] { return folded("blanks", "Blanks", pauses_summary(project), open_pauses(true)); }),
            // Folded, the pause panel stays in the page, hidden: its analysis under way goes on.
            div(cls("pauses"), flag("hidden", !pauses_open), pause_panel(ui, ctx, st.analysis, self->log)),
            sound_open ? sound_panel(ctx, self->sound_sources)
                       : when(pauses_open,
                              [&] {
                                  return folded("sound", "Sound", sound_summary(project.sound, self->sound_sources),
                                                open_sound);
                              }),
            export_panel(ui, ctx.folder.get(), ctx.project.get())));
}

}  // namespace

Result<Msg> Msg::parse(std::string_view text) {
    auto doc = TRY(json::parse(text));
    auto o = TRY(json::Object::open(doc.root(), "the message"));
    const std::string kind = TRY(o.string("kind"));
    if (kind == "tick") return Msg{Tick{TRY(o.f64("t")), TRY(o.boolean("playing"))}};
    if (kind == "key") return Msg{Key{TRY(o.string("key")), TRY(o.boolean("cmd")), TRY(o.boolean("shift"))}};
    if (kind == "trim") return Msg{Trim{TRY(o.string("edge")), TRY(o.f64("t")), TRY(o.boolean("done"))}};
    if (kind == "drag") {
        const std::string part = TRY(o.string("part"));
        if (part != "start" && part != "end" && part != "move") return fail("unknown zoom part " + json::quoted(part));
        const ZoomPart p = part == "start" ? ZoomPart::Start : part == "end" ? ZoomPart::End : ZoomPart::Whole;
        return Msg{Drag{TRY(o.u32("gesture")), TRY(o.u32("zoom")), p, TRY(o.f64("from")), TRY(o.f64("to")),
                        TRY(o.boolean("done"))}};
    }
    if (kind == "focus")
        return Msg{Focus{TRY(o.u32("zoom")), TRY(o.f64("x")), TRY(o.f64("y")), TRY(o.boolean("done"))}};
    if (kind == "view") return Msg{View{{TRY(o.f64("from")), TRY(o.f64("to")), TRY(o.f64("pixels"))}}};
    if (kind == "stretch") return Msg{Stretch{TRY(o.f64("from")), TRY(o.f64("to"))}};
    if (kind == "edge") {
        const std::string what = TRY(o.string("what"));
        if (what != "cut" && what != "speed") return fail("unknown block " + json::quoted(what));
        return Msg{Edge{what, TRY(o.u32("index")), TRY(o.f64("start")), TRY(o.f64("end")), TRY(o.boolean("done"))}};
    }
    return fail("unknown message kind " + json::quoted(kind));
}

namespace {

// Writes `project` as the take's document; on failure the message line says why, and stays.
bool save(const EditContext& ctx, const Project& project) {
    auto saved = project.save(TakeFiles{ctx.folder.get()}.project());
    if (!saved) ctx.message.set("Can't save the project: " + saved.error().text());
    return bool(saved);
}

}  // namespace

// An edit that can't be saved is taken back, so that what the window shows is what the take's file holds.
bool commit(const EditContext& ctx) {
    std::optional<Project> before;
    ctx.pending.update([&](std::optional<Project>& p) { before = std::exchange(p, std::nullopt); });
    if (!before || *before == ctx.project.get()) return true;
    if (!save(ctx, ctx.project.get())) {
        ctx.project.set(std::move(*before));
        return false;
    }
    ctx.history.update([&](History& h) { h.record(std::move(*before)); });
    return true;
}

// An edit under way is committed by undo first, so it counts as something to undo; it also empties the redo stack.
bool can_undo(const EditContext& ctx) {
    const auto& pending = ctx.pending.get();
    return ctx.history.get().undo_depth() > 0 || (pending && *pending != ctx.project.get());
}

bool can_redo(const EditContext& ctx) {
    const auto& pending = ctx.pending.get();
    return ctx.history.get().redo_depth() > 0 && !(pending && *pending != ctx.project.get());
}

// Undo and redo show the other document only once it is saved; otherwise the history is as it was.
void undo(const EditContext& ctx) {
    if (!commit(ctx)) return;
    Project current = ctx.project.get();
    auto earlier = ctx.history.update([&](History& h) { return h.undo(std::move(current)); });
    if (!earlier) return;
    if (!save(ctx, *earlier)) {
        ctx.history.update([&](History& h) { (void)h.redo(std::move(*earlier)); });
        return;
    }
    ctx.project.set(std::move(*earlier));
}

void redo(const EditContext& ctx) {
    if (!commit(ctx)) return;
    Project current = ctx.project.get();
    auto later = ctx.history.update([&](History& h) { return h.redo(std::move(current)); });
    if (!later) return;
    if (!save(ctx, *later)) {
        ctx.history.update([&](History& h) { (void)h.undo(std::move(*later)); });
        return;
    }
    ctx.project.set(std::move(*later));
}

void save_project(const EditContext& ctx) { (void)save(ctx, ctx.project.get()); }

std::string video_source(const std::optional<std::string>& media_url, bool use_fallback) {
    if (!media_url) return {};
    if (!use_fallback) return *media_url;
    const auto slash = media_url->rfind('/');
    return "/media/" + media_url->substr(slash == std::string::npos ? 0 : slash + 1);
}

std::string number_text(double v) {
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (r.ec != std::errc()) return "0";
    return std::string(buf, r.ptr);
}

namespace {

// A take recorded by an earlier version has its recording written anew before the editor plays it (see
// `mend_recording`), on a thread of its own: it takes a while for a long take, once.
struct Mending {
    Cell<std::optional<Result<void>>> outcome;  // nothing while it runs
    std::shared_ptr<void> job;
};

std::shared_ptr<Mending> start_mending(Ui& ui, const std::filesystem::path& folder) {
    auto mending = std::make_shared<Mending>(Mending{ui.cell(std::optional<Result<void>>{}), nullptr});
    if (!recording_needs_mending(folder)) {
        mending->outcome.set(Result<void>{});
        return mending;
    }
    mending->job = ui.background([folder] { return mend_recording(folder); },
                                 [outcome = mending->outcome](Result<void> r) { outcome.set(std::move(r)); });
    return mending;
}

}  // namespace

Node editor(Ui& ui, const std::filesystem::path& folder) {
    struct Opened {
        Result<Project> project;
        std::shared_ptr<const EventLog> log;
    };
    // A page started afresh gets a fresh editor too: the take's saved project, its script and its channel.
    std::string identity = "editor " + folder.string();
    if (const auto page = ui.page_generation()) identity += " #" + std::to_string(page);
    const auto mending = ui.hold<Mending>(identity + "/mending", [&] { return start_mending(ui, folder); });
    const auto& mended = mending->outcome.get();
    if (!mended) return p(cls("pad"), "Preparing this take for the editor: its recording is made seekable, once.");
    auto opened = ui.hold<Opened>(identity, [&] {
        auto take = open_take(folder);
        if (!take) return std::make_shared<Opened>(fail(std::move(take).error()), nullptr);
        return std::make_shared<Opened>(std::move(take->project),
                                        std::make_shared<const EventLog>(std::move(take->log)));
    });
    if (!opened->project)
        return p(cls("error pad"), "Can't open this take's project: " + opened->project.error().text());
    auto loaded = ui.hold<Loaded>(identity + "/loaded", [&] {
        auto made = std::make_shared<Loaded>(ui, *opened->project, folder, opened->log);
        if (!*mended)
            made->state.ctx.message.set("Seeking in this take may show grey pictures: " + mended->error().text());
        return made;
    });
    return loaded_view(ui, loaded);
}

std::string_view preview_script() { return assets::preview_js; }

}  // namespace pellumo
