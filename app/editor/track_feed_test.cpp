#include "app/editor/track_feed.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <span>
#include <vector>

#include "app/editor/editor.h"
#include "app/ui/test_page.h"
#include "core/zoom.h"
#include "testing/scoped.h"

namespace pellumo {
namespace {

namespace fs = std::filesystem;

// The preview script running in JavaScriptCore, the page's own engine, with the few page objects it touches when
// it installs itself. What the page would hold is what the script holds here.
class ScriptEngine {
public:
    ScriptEngine() : context_(jsc_context_new()) {
        run("var window = globalThis; window.errors = [];"
            "console.error = function (m) { window.errors.push(String(m)); };"
            "window.requestAnimationFrame = function () {}; window.addEventListener = function () {};"
            "var document = { addEventListener: function () {}, getElementById: function () { return null; } };"
            "window.pellumoUi = { patch: function () {} };");
        run(preview_script());
    }
    ScriptEngine(const ScriptEngine&) = delete;
    ScriptEngine& operator=(const ScriptEngine&) = delete;
    ~ScriptEngine() { g_object_unref(context_); }

    // Evaluates `code` and returns its value as text.
    std::string run(std::string_view code) {
        JSCValue* value = jsc_context_evaluate(context_, code.data(), gssize(code.size()));
        if (JSCException* e = jsc_context_get_exception(context_)) {
            ADD_FAILURE() << "script failed: " << jsc_exception_get_message(e) << " in " << code.substr(0, 200);
            jsc_context_clear_exception(context_);
        }
        char* text = jsc_value_to_string(value);
        std::string out = text ? text : "";
        g_free(text);
        g_object_unref(value);
        return out;
    }

    // The frames of the page's track, as the 32-bit floats it holds.
    std::vector<float> frames() { return floats("window.qx.track.frames"); }

    // The value of `code`, which must be a Float32Array.
    std::vector<float> floats(const std::string& code) {
        JSCValue* value = jsc_context_evaluate(context_, code.data(), gssize(code.size()));
        std::vector<float> out;
        if (jsc_value_is_typed_array(value) && jsc_value_typed_array_get_type(value) == JSC_TYPED_ARRAY_FLOAT32) {
            gsize count = 0;
            const auto* data = static_cast<const float*>(jsc_value_typed_array_get_data(value, &count));
            out.assign(data, data + count);
        } else {
            ADD_FAILURE() << code << " is not 32-bit floats";
        }
        g_object_unref(value);
        return out;
    }

    // The page's track without its frames, as the page's JSON.stringify writes it.
    std::string head() {
        return run(
            "JSON.stringify(window.qx.track, function (k, v) { return k === 'frames' || k === 'version' ? "
            "undefined : v; })");
    }
    std::string head_of(const Track& t) { return run("JSON.stringify(" + t.head_json() + ")"); }

private:
    JSCContext* context_;
};

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

Track fresh_track(const Project& p, const EventLog& log) {
    const OutputSize size = output_size(p, kTrackLongSide);
    return Scene::make(p, log).track(kTrackFps, size.width, size.height);
}

// A pointer that wanders over the whole recording, sampled every 16 ms.
EventLog wandering(double seconds) {
    EventLog log;
    for (double t = 0; t <= seconds; t += 0.016)
        log.cursor.push_back({t, float(0.5 + 0.45 * std::sin(t * 1.7)), float(0.5 + 0.45 * std::cos(t * 2.3))});
    return log;
}

// The number of frames a track script carries: the first word of its packed frames.
std::size_t frames_in(const std::string& script) {
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t at = script.rfind(",\"") + 2;
    std::uint64_t bits = 0;  // six digits hold the first four bytes
    for (std::size_t i = 0; i < 6; ++i) bits = bits << 6 | digits.find(script[at + i]);
    std::uint32_t count = 0;
    for (int i = 0; i < 4; ++i) count |= std::uint32_t(bits >> (28 - 8 * i) & 0xff) << (8 * i);
    return count;
}

std::string words_base64(const std::vector<std::uint32_t>& words) {
    return base64({reinterpret_cast<const char*>(words.data()), words.size() * sizeof(std::uint32_t)});
}

std::string packed_base64(std::span<const float> frames) { return words_base64(pack_frames(frames)); }

// The page's unpacking gives back every number's bits, whatever its neighbours: runs at either end, runs of two
// (written as they are) and three, signed zeros side by side, NaNs with payloads, infinities and subnormals.
TEST(PackedFrames, ThePageGetsEveryNumbersBitsBack) {
    const auto f = [](std::uint32_t bits) { return std::bit_cast<float>(bits); };
    const float nan1 = f(0x7fc00001), nan2 = f(0x7fc00002), snan = f(0x7f800001), sub = f(0x00000001);
    struct Case {
        const char* what;
        std::vector<float> frames;
        std::size_t words;  // the packed size, when the case is about it; 0 to leave it
    } cases[] = {
        {"no frames", {}, 1},
        {"one frame", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1 + kFrameStride * 2},
        {"every number still", std::vector<float>(kFrameStride * 50, 0.5f), 1 + kFrameStride * 2},
        {"runs of two stay literal, three become a run",
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
         0},
        {"signed zeros, NaNs with payloads, infinities, subnormals",
         {0.0f, -0.0f,    nan1,      nan2,          snan, sub,  -0.0f, 0.0f,  nan2,  nan1,
          sub,  snan,     -0.0f,     -0.0f,         nan2, nan2, sub,   snan,  -0.0f, 0.0f,
          nan2, INFINITY, -INFINITY, f(0x7f7fffff), sub,  nan1, 0.0f,  -0.0f, snan,  nan2},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.words) {
            EXPECT_EQ(pack_frames(c.frames).size(), c.words);
        }
        ScriptEngine page;
        page.run("window.qx.loadTrack(1, {\"fps\": 30}, \"" + packed_base64(c.frames) + "\")");
        EXPECT_TRUE(same_bits(page.frames(), c.frames));
    }
    // Stretches of every length among varying numbers, column by column.
    std::vector<float> frames;
    std::uint32_t seed = 7;
    for (std::size_t i = 0; i < kFrameStride * 2000; ++i) {
        seed = seed * 1103515245u + 12345u;
        frames.push_back(seed >> 29 == 0                 ? float(seed >> 16)
                         : frames.size() >= kFrameStride ? frames[frames.size() - kFrameStride]
                                                         : 1.0f);
    }
    ScriptEngine page;
    page.run("window.qx.loadTrack(1, {\"fps\": 30}, \"" + packed_base64(frames) + "\")");
    EXPECT_TRUE(same_bits(page.frames(), frames));
    EXPECT_EQ(page.run("window.errors.length"), "0");

    // A track of a take: the camera holds still between zooms, so it packs to well under half its size.
    const auto log = wandering(60);
    Project p = Project::from_recording(60, 2560, 1440, log);
    for (double t = 5; t + 4 < 60; t += 12) p.zooms.push_back(Zoom{t, t + 4, 1.8f, 0.4f, 0.5f});
    const Track track = fresh_track(p, log);
    EXPECT_LT(pack_frames(track.frames).size(), track.frames.size() / 2);
}

// Packed frames the page can't read leave its track as it was, and the script fails where a developer sees it.
TEST(PackedFrames, ThePageRefusesFramesItCantRead) {
    const std::vector<float> frames = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::vector<std::uint32_t> good = pack_frames(frames);
    // One frame whose every column is a literal block of one number.
    std::vector<std::uint32_t> whole_frame = {1};
    for (std::size_t c = 0; c < kFrameStride; ++c) whole_frame.insert(whole_frame.end(), {1, 1});
    struct Case {
        const char* what;
        std::vector<std::uint32_t> words;
    } cases[] = {
        {"cut short", {good.begin(), good.end() - 1}},
        {"a column without numbers", {2}},
        {"a length of zero", {1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"a run past the last frame", {1, 0x80000002, 5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"a run without its number",
         [&] {
             auto words = whole_frame;
             words.back() = 0x80000001;
             words.pop_back();
             words.back() = 0x80000001;
             return words;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptEngine page;
        page.run("window.qx.loadTrack(1, {\"fps\": 30}, \"" + packed_base64(frames) + "\")");
        const std::string text = words_base64(c.words);
        EXPECT_EQ(page.run("(function () { try { window.qx.loadTrack(2, {\"fps\": 30}, \"" + text +
                           "\"); return 'taken'; } catch (e) { return e.message; } })()")
                      .rfind("preview: a track ", 0),
                  0u);
        EXPECT_EQ(page.run("window.qx.track.version"), "1");
        EXPECT_TRUE(same_bits(page.frames(), frames));
    }
}

TEST(Base64, EncodesEveryRemainder) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\x00", "//4A"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(base64(std::string_view(in, in[0] == '\xff' ? 3 : std::strlen(in))), out);
}

// After any series of edits, the page holds bit for bit the track built afresh from the project, which is what the
// export draws; and an edit of one zoom sends only the frames around it.
TEST(TrackFeed, ThePageHoldsTheFreshTrackAfterEveryEdit) {
    const auto log = std::make_shared<const EventLog>(wandering(40));
    Project p = Project::from_recording(40, 2560, 1440, *log);
    p.zooms = {Zoom{2, 5, 2, 0.3f, 0.3f}, Zoom{10, 14, 1.8f, 0.7f, 0.6f}, Zoom{30, 33, 2.5f, 0.5f, 0.9f}};

    struct Step {
        const char* what;
        std::function<void(Project&)> change;
        std::size_t most_frames;  // the most frames the page may be sent; 0 for a patch of the head alone
        bool sends = true;        // whether the page's track changes at all
    } steps[] = {
        {"opening", [](Project&) {}, 1201},
        {"a zoom added",
         [](Project& p) {
             ASSERT_TRUE(insert_zoom(p.zooms, Zoom{20, 22.5, 1.8f, 0.5f, 0.5f}));
         },
         80},
        {"its scale", [](Project& p) { p.zooms[2].scale = 3.1f; }, 80},
        {"its span", [&](Project& p) { set_zoom_span(p.zooms, 2, 19.2, 24, p.duration); }, 160},
        {"its focus", [](Project& p) { p.zooms[2].x = 0.05f; }, 160},
        {"the first removed", [](Project& p) { p.zooms.erase(p.zooms.begin()); }, 100},
        {"the last one to the end", [&](Project& p) { set_zoom_span(p.zooms, 2, 38, 40, p.duration); }, 400},
        {"corners and shadow",
         [](Project& p) {
             p.style.radius = 0.04f;
             p.style.shadow = false;
         },
         0},
        {"pauses cut",
         [](Project& p) {
             p.blanks = BlankParams{};
             p.cuts = {Cut{6, 8, false}, Cut{25, 26.5, false}};
         },
         0},
        {"the background, which the page's document shows", [](Project& p) { p.style.background = Color{"#101010"}; },
         0, false},
        {"padding", [](Project& p) { p.style.padding = 0.1f; }, 0},
        {"a zoom after the padding", [](Project& p) { p.zooms[0].y = 0.2f; }, 140},
        {"pointer size", [](Project& p) { p.style.cursor_scale = 2.2f; }, 0},
        {"padding and pointer size at once",
         [](Project& p) {
             p.style.padding = 0.02f;
             p.style.cursor_scale = 0.5f;
         },
         0},
        {"smoothing", [](Project& p) { p.style.cursor_smoothing = 0.2; }, 1201},
        {"square output", [](Project& p) { p.style.aspect = Aspect::Square; }, 1201},
        {"all zooms gone", [](Project& p) { p.zooms.clear(); }, 1201},
        {"zooms back",
         [](Project& p) {
             p.zooms = {Zoom{0, 40, 1.5f, 0.5f, 0.5f}};
         },
         1201},
        {"a zoom that follows",
         [](Project& p) {
             ASSERT_TRUE(insert_zoom(p.zooms, Zoom{41, 45, 2, 0.5f, 0.5f, true}));
         },
         2},  // past the end: only the last frame is sent again
        {"the long zoom follows", [](Project& p) { p.zooms[0].follow = true; }, 1201},
        {"the ring's colour", [](Project& p) { p.style.ring_color = "#ff0000"; }, 0},
        {"click rings off", [](Project& p) { p.style.click_rings = false; }, 1201},
        {"a still pointer hides later", [](Project& p) { p.style.still_delay = 3; }, 1201},
        {"and never", [](Project& p) { p.style.hide_still_pointer = false; }, 1201},
    };

    ScriptEngine page;
    TrackFeed feed(log);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(p);
        const auto script = feed.update(p);
        ASSERT_EQ(script.has_value(), step.sends);
        if (script) page.run(*script);
        const Track fresh = fresh_track(p, *log);
        EXPECT_EQ(feed.track(), fresh);
        EXPECT_TRUE(same_bits(page.frames(), fresh.frames));
        EXPECT_EQ(page.head(), page.head_of(fresh));
        if (script) {
            EXPECT_LE(frames_in(*script), step.most_frames) << script->substr(0, 40);
        }
    }
    EXPECT_EQ(page.run("window.errors.length"), "0") << page.run("window.errors.join('; ')");

    // The same project again sends nothing.
    EXPECT_FALSE(feed.update(p));
}

// The page's pointer, which it computes from each frame's place in the view and the head's content box and pointer
// scale, is the export's to the bit at every frame: for paddings and pointer sizes reached by the editor's head-only
// updates, and for tracks of any output size. The pointer's path touches the view's edges (u or v exactly 0 or 1)
// and goes through views of odd sizes, zooming in and out.
TEST(TrackFeed, ThePagesPointerIsTheExportsToTheBit) {
    // A rise over a few frames ends in a hold: the samples land on frame times, so the edges are met exactly.
    const float places[] = {0, 1, 0.5f, 1e-7f, 0.99999994f, 0.3333333f, 1, 0, 0.123456f, 0.87654f, 0.7f, 0};
    EventLog path;
    for (std::size_t i = 0; i <= 80; ++i)
        path.cursor.push_back({i / 20.0, places[i % std::size(places)], places[(i * 5 + 3) % std::size(places)]});
    for (std::size_t i = 0; i < 12; ++i)
        path.clicks.push_back({0.05 + i * 0.33, places[(i * 3) % std::size(places)],
                               places[(i * 7 + 1) % std::size(places)], i % 3 == 0 ? Button::Right : Button::Left});
    const auto log = std::make_shared<const EventLog>(path);
    const float paddings[] = {0, 0.013f, 0.1f, 0.2f, 0.37f};
    const float scales[] = {0.5f, 1, 1.7f, 3};
    const std::vector<Zoom> zooms = {Zoom{0.4, 1.5, 3, 0, 0}, Zoom{1.7, 2.6, 1.7f, 1, 1},
                                     Zoom{2.9, 4, 2.3f, 0.37f, 0.81f}};

    std::size_t shown = 0, hidden = 0, edges = 0, rings = 0;
    auto check = [&](ScriptEngine& page, const Project& p, std::uint32_t width, std::uint32_t height) {
        const Scene scene = Scene::make(p, *log);
        const std::vector<float> frames = page.frames();
        // Per frame: 1 when shown, then x, y and height; 0, 0, 0, 0 when hidden.
        const std::vector<float> pointers =
            page.floats("(function () { var n = window.qx.track.frames.length / " + std::to_string(kFrameStride) +
                        ", out = new Float32Array(n * 4);"
                        "for (var i = 0; i < n; i++) { var q = window.qx.pointerAt(i);"
                        "if (q) out.set([1, q[0], q[1], q[2]], i * 4); } return out; })()");
        ASSERT_EQ(pointers.size(), (scene.last_frame(kTrackFps) + 1) * 4);
        // Per frame: the ring's x, y, radius, line width and opacity; all 0 when there is none.
        const std::vector<float> rings_drawn = page.floats(
            "(function () { var n = window.qx.track.frames.length / " + std::to_string(kFrameStride) +
            ", out = new Float32Array(n * 5);"
            "for (var i = 0; i < n; i++) { var r = window.qx.ringAt(i); if (r) out.set(r, i * 5); } return out; })()");
        ASSERT_EQ(rings_drawn.size(), pointers.size() / 4 * 5);
        for (std::size_t i = 0; i * 4 < pointers.size(); ++i) {
            const FrameLayout f = scene.frame_layout(kTrackFps, width, height, i);
            ASSERT_EQ(pointers[i * 4] == 1, f.pointer_visible) << "frame " << i;
            const float expected[3] = {f.pointer_x, f.pointer_y, f.pointer_height};
            for (std::size_t n = 0; n < 3; ++n)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(pointers[i * 4 + 1 + n]),
                          std::bit_cast<std::uint32_t>(expected[n]))
                    << "frame " << i << " number " << n << ": " << pointers[i * 4 + 1 + n] << " not " << expected[n];
            (f.pointer_visible ? shown : hidden)++;
            // The ring as the page draws it: the composer's numbers to the bit.
            const float* ring = &rings_drawn[i * 5];
            const float ring_expected[5] = {f.ring_x, f.ring_y, f.ring_radius, f.ring_width, f.ring_opacity};
            for (std::size_t n = 0; n < 5; ++n) {
                if (f.ring_opacity > 0 || n == 4) {
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(ring[n]), std::bit_cast<std::uint32_t>(ring_expected[n]))
                        << "frame " << i << " ring number " << n;
                }
            }
            if (f.ring_opacity > 0) ++rings;
            if (f.pointer_visible)
                for (std::size_t n : {3, 4})
                    if (frames[i * kFrameStride + n] == 0 || frames[i * kFrameStride + n] == 1) ++edges;
        }
    };

    for (auto [sw, sh] : {std::pair<std::uint32_t, std::uint32_t>{2560, 1440}, {1366, 768}, {1080, 1920}}) {
        SCOPED_TRACE(std::to_string(sw) + " x " + std::to_string(sh));
        Project p = Project::from_recording(4, sw, sh, *log);
        p.style.cursor_smoothing = 0;
        p.zooms = zooms;
        // Through the editor's feed: the whole track once per output shape, then head-only updates.
        for (Aspect aspect : {Aspect::Source, Aspect::Square, Aspect::Portrait9x16}) {
            p.style.aspect = aspect;
            ScriptEngine page;
            TrackFeed feed(log);
            for (float padding : paddings) {
                for (float scale : scales) {
                    SCOPED_TRACE("padding " + std::to_string(padding) + ", pointer size " + std::to_string(scale));
                    p.style.padding = padding;
                    p.style.cursor_scale = scale;
                    if (const auto script = feed.update(p)) page.run(*script);
                    const OutputSize size = output_size(p, kTrackLongSide);
                    check(page, p, size.width, size.height);
                }
            }
            EXPECT_EQ(page.run("window.errors.length"), "0") << page.run("window.errors.join('; ')");
        }
        // Tracks of other output sizes, odd ones too, loaded whole.
        for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{64, 36}, {333, 211}, {1919, 1081}}) {
            for (float padding : paddings) {
                SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + " padding " + std::to_string(padding));
                p.style.padding = padding;
                p.style.cursor_scale = scales[std::size_t(w) % std::size(scales)];
                const Track t = Scene::make(p, *log).track(kTrackFps, w, h);
                ScriptEngine page;
                page.run("window.qx.loadTrack(1," + t.head_json() + ",\"" + packed_base64(t.frames) + "\")");
                check(page, p, w, h);
            }
        }
    }
    // The path does what it is for: shown and hidden frames, and places on the view's edges.
    EXPECT_GT(shown, 1000u);
    EXPECT_GT(hidden, 100u);
    EXPECT_GT(edges, 100u);
    EXPECT_GT(rings, 100u);
}

// Padding and pointer size change the head alone, so the script of a step is as small on an hour as on a minute.
TEST(TrackFeed, PaddingAndPointerSizeSendTheHeadAlone) {
    std::size_t sizes[2] = {};
    for (int k = 0; k < 2; ++k) {
        const double seconds = k == 0 ? 60 : 3600;
        const auto log = std::make_shared<const EventLog>(wandering(seconds));
        Project p = Project::from_recording(seconds, 2560, 1440, *log);
        p.zooms = {Zoom{2, 5, 2, 0.3f, 0.3f}};
        TrackFeed feed(log);
        ASSERT_TRUE(feed.update(p));
        p.style.padding = 0.15f;
        const auto padding = feed.update(p);
        ASSERT_TRUE(padding);
        EXPECT_EQ(frames_in(*padding), 0u);
        p.style.cursor_scale = 2.5f;
        const auto pointer = feed.update(p);
        ASSERT_TRUE(pointer);
        EXPECT_EQ(frames_in(*pointer), 0u);
        sizes[k] = padding->size();
        EXPECT_EQ(feed.track(), fresh_track(p, *log));
    }
    // Only the duration's digits differ.
    EXPECT_LE(sizes[1], sizes[0] + 8);
}

// A patch for a track the page no longer holds changes nothing and says so.
TEST(TrackFeed, APatchForAnotherTrackIsRefused) {
    const auto log = std::make_shared<const EventLog>(wandering(5));
    Project p = Project::from_recording(5, 1920, 1080, *log);
    ScriptEngine page;
    TrackFeed first(log), second(log);
    page.run(*first.update(p));
    page.run(*second.update(p));
    p.zooms = {Zoom{1, 3, 2, 0.5f, 0.5f}};
    page.run(*first.update(p));
    EXPECT_TRUE(same_bits(page.frames(), second.track().frames));
    EXPECT_EQ(page.run("window.errors.length"), "1");
}

using testing::TempDir;

// The editor's page, with every script also run by the preview script in JavaScriptCore.
class EnginePage : public ui::TestPage {
public:
    ScriptEngine engine;
    using TestPage::evaluate;
    void evaluate(std::string script) override {
        engine.run(script);
        TestPage::evaluate(std::move(script));
    }
};

// Keys and sliders in the real editor, each ending in the page's track: always the track built afresh from the
// project the editor holds.
TEST(TrackFeed, TheEditorsPageFollowsKeysAndSliders) {
    TempDir dir;
    const fs::path folder = dir.path() / "2025-03-07 14.05.09";
    fs::create_directories(folder);
    std::ofstream(folder / kScreenFile) << "not a video";
    const EventLog log = wandering(30);
    std::ofstream(folder / kEventsFile) << log.to_json();
    ASSERT_TRUE(Project::from_recording(30, 2560, 1440, log).save(folder / kProjectFile));
    const EventLog read = *EventLog::load(folder / kEventsFile);

    EnginePage page;
    page.ui.set_root([&] { return editor(page.ui, folder); });
    page.ui.render();
    auto message = [&](const std::string& json) {
        ASSERT_TRUE(page.listener);
        page.listener(json);
        page.ui.render();
    };
    auto key = [&](const char* k, bool cmd) {
        message(std::string(R"({"kind":"key","key":")") + k + R"(","cmd":)" + (cmd ? "true" : "false") +
                R"(,"shift":false})");
    };
    // A slider by its range: "min=\"1.1\" max=\"4\"" is the zoom's scale.
    auto slide = [&](const std::string& range, const std::string& value, const char* type) {
        ASSERT_TRUE(page.act("<input type=\"range\" " + range, type, value)) << range;
        page.ui.render();
    };
    auto check = [&](const char* what) {
        SCOPED_TRACE(what);
        const Track fresh = fresh_track(*Project::load(folder / kProjectFile), read);
        EXPECT_TRUE(same_bits(page.engine.frames(), fresh.frames));
        EXPECT_EQ(page.engine.head(), page.engine.head_of(fresh));
    };

    const std::string kScale = R"(min="1.1" max="4")", kPadding = R"(min="0" max="0.2")",
                      kPointerSize = R"(min="0.5" max="3")";
    check("opened");
    message(R"({"kind":"tick","t":4.5,"playing":false})");
    key("z", false);
    check("a zoom added at the playhead");
    for (const char* v : {"2.5", "3.2", "1.4"}) slide(kScale, v, "input");
    slide(kScale, "1.4", "change");
    check("its scale dragged");
    key("z", true);
    check("undone");
    key("z", true);
    check("undone again");
    key("Escape", false);
    for (const char* v : {"0.1", "0.02"}) slide(kPadding, v, "input");
    slide(kPadding, "0.02", "change");
    check("padding dragged");
    for (const char* v : {"2.1", "0.7"}) slide(kPointerSize, v, "input");
    slide(kPointerSize, "0.7", "change");
    check("pointer size dragged");
    EXPECT_EQ(page.engine.run("window.errors.length"), "0");
}

}  // namespace
}  // namespace pellumo
