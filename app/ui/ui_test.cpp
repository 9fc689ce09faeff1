/*
 * Checks the HTML writer (escaping, attribute forms, handler addresses) and the reactive layer
 * (render scheduling, component state, dispatch, derived values, effects, background work,
 * timers). Most `Ui` tests go through `Host`, a page that only records scripts and counts schedule
 * calls. Nothing renders on its own: each test calls `render()` itself, so it decides exactly when
 * a scheduled render happens. Background outcomes and timer ticks run only when a test calls
 * `run_posted` or `tick` on the `TestLoop`.
 */
#include "app/ui/ui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <stdexcept>
#include <thread>

#include "app/ui/test_loop.h"

namespace pellumo::ui {
namespace {

// Only the type is set; value and checked keep their defaults, which is all the click and input
// handlers here need.
Event event(std::string type) {
    Event e;
    e.type = std::move(type);
    return e;
}

// The "data-h" address written for the first element whose text is `text`.
std::string address_of(const std::string& html, const std::string& text) {
    std::smatch m;
    // `text` becomes part of the regular expression, so callers escape special characters (the "+"
    // button is found with "\\+"). The text must be followed directly by '<', and `[^>]*` lets
    // other attributes sit between data-h and the end of the tag.
    const std::regex re("data-h=\"([0-9a-f]+)\"[^>]*>" + text + "<");
    if (!std::regex_search(html, m, re)) return {};
    return m[1];
}

TEST(Html, EscapesEveryTextAndAttributeValue) {
    HandlerTable handlers;
    // The title value tries to close its quote and add an onclick attribute; escaping the quote
    // keeps it inside one attribute.
    const std::string html = write_html(div(cls("a\"b<c>&'"), title("x\" onclick=\"evil()"),
                                            "<script>alert(1)</script> & more", span(attr("data-x", "1 & 2"), "ok")),
                                        handlers);
    EXPECT_EQ(html,
              "<div class=\"a&quot;b&lt;c&gt;&amp;&#39;\" title=\"x&quot; onclick=&quot;evil()\">"
              "&lt;script&gt;alert(1)&lt;/script&gt; &amp; more<span data-x=\"1 &amp; 2\">ok</span></div>");
}

TEST(Html, WritesBooleanAttributesVoidElementsAndStyles) {
    HandlerTable handlers;
    // A flag that is false writes nothing at all, and a void element like input gets no closing
    // tag.
    EXPECT_EQ(write_html(button(flag("disabled", true), flag("hidden", false), "Saving…"), handlers),
              "<button disabled>Saving…</button>");
    EXPECT_EQ(write_html(input(attr("type", "range"), attr("value", "0.5")), handlers),
              "<input type=\"range\" value=\"0.5\">");
    EXPECT_EQ(write_html(div(css("left", "25%"), css("width", "10%")), handlers),
              "<div style=\"left: 25%; width: 10%\"></div>");
}

TEST(Html, StyleValuesCannotAddDeclarations) {
    HandlerTable handlers;
    struct Case {
        const char* value;
        const char* written;
    } cases[] = {
        {"#4f46e5", "<div style=\"background: #4f46e5\"></div>"},
        {"linear-gradient(to bottom, #f4f4f5, #18181b)",
         "<div style=\"background: linear-gradient(to bottom, #f4f4f5, #18181b)\"></div>"},
        {"red; position: fixed", "<div style=\"\"></div>"},
        {"red\" onclick=\"x", "<div style=\"\"></div>"},
        {"url('http://example.com/')", "<div style=\"\"></div>"},
    };
    // Each unsafe value drops the whole declaration, leaving an empty style; it is not escaped.
    // The second case shows that commas and parentheses alone are accepted.
    for (auto [value, written] : cases)
        EXPECT_EQ(write_html(div(css("background", value)), handlers), written) << value;
}

TEST(Html, HandlersAreFoundByAddressAndType) {
    HandlerTable handlers;
    int clicks = 0, inputs = 0;
    const std::string html =
        write_html(div(button(on_click([&] { ++clicks; }), "A"),
                       input(on_input([&](const Event&) { ++inputs; }), on_change([](const Event&) {}))),
                   handlers);
    // Three handlers: one click on the button, plus input and change on the input, which share one
    // address listed in data-on.
    EXPECT_EQ(handlers.size(), 3u);
    const std::string a = address_of(html, "A");
    ASSERT_FALSE(a.empty());
    ASSERT_NE(handlers.find(a, "click"), nullptr);
    (*handlers.find(a, "click"))(event("click"));
    EXPECT_EQ(clicks, 1);
    // Lookup needs both address and type, so the button's address finds nothing for "input".
    EXPECT_EQ(handlers.find(a, "input"), nullptr);
    EXPECT_NE(html.find("data-on=\"input change\""), std::string::npos);
}

// A keyed element keeps its handler's address when siblings come and go before it, so an event sent by the
// page just before a patch still reaches the element's own handler; an unkeyed one moves with its place.
TEST(Html, KeyedAddressesSurviveInsertedSiblings) {
    // `message_first` puts an extra sibling before the keyed blocks, moving every later block one
    // place along.
    auto tree = [](bool message_first) {
        Nodes blocks;
        if (message_first) blocks.push_back(p(cls("error"), on_click([] {}), "No room"));
        blocks.push_back(div(key("0-2.5"), on_click([] {}), "Z1"));
        blocks.push_back(div(key("1-7.5"), on_click([] {}), "Z2"));
        blocks.push_back(div(on_click([] {}), "plain"));
        return div(id("qx-timeline"), blocks);
    };
    HandlerTable before, after;
    const std::string a = write_html(tree(false), before);
    const std::string b = write_html(tree(true), after);
    EXPECT_EQ(address_of(a, "Z1"), address_of(b, "Z1"));
    EXPECT_EQ(address_of(a, "Z2"), address_of(b, "Z2"));
    // The unkeyed block's address comes from its position, so the inserted sibling changes it.
    EXPECT_NE(address_of(a, "plain"), address_of(b, "plain"));
    EXPECT_NE(address_of(a, "Z1"), address_of(a, "Z2"));
}

TEST(Html, SameStructureUnderDifferentKeysGetsDifferentAddresses) {
    // The same markup under two different keys; only the key separates the two Undo buttons.
    auto editor = [](std::string folder) { return div(key(std::move(folder)), button(on_click([] {}), "Undo")); };
    HandlerTable one, two;
    EXPECT_NE(address_of(write_html(editor("/takes/a"), one), "Undo"),
              address_of(write_html(editor("/takes/b"), two), "Undo"));
}

// Never renders on its own; `scheduled` counts the times a render was asked for. It serves no
// routes and takes no messages, returning empty guards.
struct Host : Page {
    int scheduled = 0;
    std::vector<std::string> scripts;
    std::shared_ptr<TestLoop> loop = std::make_shared<TestLoop>();
    // Declared after `scheduled` and `loop`, so both already exist when `Ui` is built.
    Ui ui{[this] { ++scheduled; }, *this, loop};

    void evaluate(std::string script) override { scripts.push_back(std::move(script)); }
    std::shared_ptr<void> add_route(std::string, Route) override { return nullptr; }
    std::shared_ptr<void> listen(std::function<void(std::string)>) override { return nullptr; }
};

TEST(Ui, WritesToReadCellsScheduleOneRender) {
    Host host;
    auto shown = host.ui.cell(1);
    auto hidden = host.ui.cell(1);
    host.ui.set_root([&] { return p(std::to_string(shown.get())); });
    host.ui.render();
    // The first render always sends a patch, since the page starts without the last render.
    ASSERT_EQ(host.scripts.size(), 1u);
    EXPECT_NE(host.scripts[0].find("window.pellumoUi.patch(\"<p>1</p>\")"), std::string::npos);

    hidden.set(2);
    // `hidden` was never read in a render, so its read_in_render is 0 and `cell_changed` returns
    // early.
    EXPECT_EQ(host.scheduled, 0) << "a cell no render reads changes nothing on the page";
    shown.set(2);
    shown.set(3);
    shown.update([](int& v) { ++v; });
    // The first write sets scheduled_ and later ones see it set. `update` counts as one write
    // through its Notify destructor.
    EXPECT_EQ(host.scheduled, 1) << "a burst of writes asks for one render";
    host.ui.render();
    EXPECT_NE(host.scripts.back().find("<p>4</p>"), std::string::npos);

    host.ui.render();
    // page_current_ is true and the written document matches the last one, so no script is
    // evaluated.
    EXPECT_EQ(host.scripts.size(), 2u) << "an unchanged document is not sent again";

    // A page that started afresh gets the whole document again, from a render it asks for itself.
    EXPECT_EQ(host.ui.page_generation(), 0u);
    // `resend` clears page_current_ and resets the memo table. The last render cleared scheduled_,
    // so a new render is asked for.
    host.ui.page_reloaded();
    EXPECT_EQ(host.scheduled, 2);
    EXPECT_EQ(host.ui.page_generation(), 1u);
    host.ui.render();
    ASSERT_EQ(host.scripts.size(), 3u);
    EXPECT_NE(host.scripts.back().find("<p>4</p>"), std::string::npos);
}

TEST(Ui, ComponentStateLivesWhileRenderedAndIsFreshUnderANewKey) {
    Host host;
    struct State {
        State(int* alive, int made) : alive(alive), made(made) { ++*alive; }
        ~State() { --*alive; }
        int* alive;
        int made;
    };
    int alive = 0, made = 0;
    auto selected = host.ui.cell(std::optional<std::string>("a"));
    host.ui.set_root([&]() -> Node {
        if (!selected.get()) return p("nothing");
        auto state =
            host.ui.hold<State>("editor:" + *selected.get(), [&] { return std::make_shared<State>(&alive, ++made); });
        return p(std::to_string(state->made));
    });
    host.ui.render();
    // The second render finds the same key and type, so make is not called again; only the entry's
    // seen generation moves on.
    host.ui.render();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(alive, 1);

    selected.set("b");
    // "editor:b" is made. "editor:a" was not reached in this generation, so the sweep after the
    // render erases it and its destructor runs.
    host.ui.render();
    EXPECT_EQ(made, 2);
    EXPECT_EQ(alive, 1) << "the state of the take no longer shown is dropped";
    EXPECT_NE(host.ui.last_html().find("<p>2</p>"), std::string::npos);

    selected.set(std::nullopt);
    // This render calls no `hold`, so every held state is dropped.
    host.ui.render();
    EXPECT_EQ(alive, 0);
}

TEST(Ui, DispatchReachesTheHandlerOfTheLastRender) {
    Host host;
    auto count = host.ui.cell(0);
    host.ui.set_root([&] {
        const int n = count.get();
        // `n` is captured by value at render time; the copied `count` handle still writes the same
        // cell.
        return div(button(key("inc"), on_click([count, n]() mutable { count.set(n + 1); }), "+"));
    });
    host.ui.render();
    const std::string address = address_of(host.ui.last_html(), "\\+");
    ASSERT_FALSE(address.empty());
    // Outside a render `get` marks nothing, so reading `count` here does not subscribe anything.
    EXPECT_TRUE(host.ui.dispatch(address, event("click")));
    EXPECT_EQ(count.get(), 1);
    host.ui.render();
    // The key keeps the same address, and the new table's handler captured n = 1, so clicking sets
    // 2.
    EXPECT_TRUE(host.ui.dispatch(address, event("click")));
    EXPECT_EQ(count.get(), 2) << "the handler of the last render, with its values, runs";
    EXPECT_FALSE(host.ui.dispatch(address, event("input")));
    // Neither the handler table nor the memo table has this address, so dispatch returns false.
    EXPECT_FALSE(host.ui.dispatch("0123456789abcdef", event("click")));
}

TEST(Ui, DerivedValuesAndEffectsFollowTheirSource) {
    Host host;
    auto project = host.ui.cell(10);
    Derived<std::string> text;
    std::uint64_t sent = 0;
    int computed = 0;
    std::vector<std::string> effects;
    host.ui.set_root([&] {
        // The first render computes "1". The second sees the same source version and reuses it, so
        // `computed` stays 1.
        const std::string& t = text.from(project, [&](int v) {
            ++computed;
            return std::to_string(v / 10);
        });
        // `sent` starts at 0 and the text's version becomes 1, so the effect runs once; the second
        // render finds them equal and skips it.
        host.ui.effect_on(sent, text.version(), [&, t] { effects.push_back(t); });
        return p(t);
    });
    host.ui.render();
    host.ui.render();
    EXPECT_EQ(computed, 1);
    EXPECT_EQ(effects, std::vector<std::string>{"1"});

    // 11 / 10 = 1, so the new text equals "1". The derived version stays put and effect_on skips
    // the effect.
    project.set(11);  // same derived text: recomputed, but the effect doesn't run again
    host.ui.render();
    EXPECT_EQ(computed, 2);
    EXPECT_EQ(effects.size(), 1u);

    // 20 / 10 = 2 gives "2", which differs, so the version grows and the effect runs with the new
    // text.
    project.set(20);
    host.ui.render();
    EXPECT_EQ(effects, (std::vector<std::string>{"1", "2"}));
}

// Background work: its outcome comes back through the loop, to the UI thread, only while its guard is held.
TEST(Ui, BackgroundWorkHandsItsOutcomeBackWhileItsGuardIsHeld) {
    Host host;
    const auto ui_thread = std::this_thread::get_id();
    auto shown = host.ui.cell(std::string("waiting"));
    std::thread::id worked_on, delivered_on;
    auto guard = host.ui.background(
        [&]() -> Result<std::string> {
            worked_on = std::this_thread::get_id();
            return "done";
        },
        [&](Result<std::string> r) {
            delivered_on = std::this_thread::get_id();
            shown.set(r.value());
        });
    // The outcome is posted from the worker thread; `run_posted` runs it on the test thread, which
    // is why delivered_on matches ui_thread.
    ASSERT_TRUE(host.loop->run_posted());
    EXPECT_EQ(shown.get(), "done");
    EXPECT_NE(worked_on, ui_thread);
    EXPECT_EQ(delivered_on, ui_thread);

    // Dropped: the work still runs to its end, and nothing is delivered.
    std::atomic<bool> release{false}, finished{false};
    bool called = false;
    guard = host.ui.background(
        [&]() -> Result<int> {
            while (!release) std::this_thread::yield();
            finished = true;
            return 1;
        },
        [&](Result<int>) { called = true; });
    guard.reset();
    release = true;
    // The posted delivery still arrives and runs, but its weak receiver has expired, so `done` is
    // never called.
    ASSERT_TRUE(host.loop->run_posted());
    EXPECT_TRUE(finished);
    EXPECT_FALSE(called);

    // Work that throws ends as an error.
    std::optional<Result<int>> outcome;
    // `run_caught` turns the exception into an error whose text starts with "The work stopped: ".
    guard = host.ui.background([]() -> Result<int> { throw std::runtime_error("out of room"); },
                               [&](Result<int> r) { outcome = std::move(r); });
    ASSERT_TRUE(host.loop->run_posted());
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error().text(), "The work stopped: out of room");
}

TEST(Ui, ATimerTicksWhileItsGuardIsHeld) {
    Host host;
    int ticks = 0;
    auto timer = host.ui.every(std::chrono::milliseconds(100), [&] { ++ticks; });
    // Each tick runs every live timer once; no time passes, and the 100 ms period is never used.
    host.loop->tick();
    host.loop->tick();
    EXPECT_EQ(ticks, 2);
    timer.reset();
    host.loop->tick();
    EXPECT_EQ(ticks, 2);
    // The expired weak entry stays in the list but is no longer counted.
    EXPECT_EQ(host.loop->live_timers(), 0u);
}

}  // namespace
}  // namespace pellumo::ui
