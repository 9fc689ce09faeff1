#pragma once
// The reactive layer: state cells, component state kept by identity key, derived values, effects, and the one
// re-render that a burst of writes schedules. Everything here lives on the UI thread and needs no locks; work
// that must not hold the UI thread up runs on a thread of its own and hands its outcome back (`Ui::background`).
//
// A render calls the root view, which returns a `Node` tree (app/ui/html.h); the tree is written to HTML and
// handed to the page, which patches its document. Reading a cell while rendering subscribes the render to it: a
// later write to that cell schedules the next render; writes to cells the last render did not read schedule
// nothing (the playhead is written ten times a second and shown by the page's own script). Subtrees marked with
// `memo` (app/ui/html.h) whose inputs stayed are neither made nor written again, and the page is sent a placeholder
// for each, so that an edit's cost follows what it changed rather than the size of the document.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "app/ui/html.h"
#include "base/error.h"

namespace pellumo::ui {

class Ui;

// An answer of an in-window route.
struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // name and value, in order
    std::string body;
};

// Answers one request of an in-window route: the request's path and its Range header when it has one. Runs on a
// thread of its own for each request.
using Route = std::function<Response(std::string_view path, std::optional<std::string_view> range)>;

// What views need of the page besides its patches.
class Page {
public:
    virtual ~Page() = default;
    // Runs a script text in the page, in order with everything sent before; no result is awaited.
    virtual void evaluate(std::string script) = 0;
    // Serves requests whose path begins "/{name}/" with `route` until the returned guard is dropped.
    virtual std::shared_ptr<void> add_route(std::string name, Route route) = 0;
    // Hands every value the page posts to the "pellumo" channel to `receive`, as JSON text, until the returned
    // guard is dropped; a later listener replaces an earlier one.
    virtual std::shared_ptr<void> listen(std::function<void(std::string)> receive) = 0;
};

// The main loop the UI thread runs, as far as views need it besides rendering.
class Loop {
public:
    virtual ~Loop() = default;
    // Calls `tick` on the UI thread every `period` until the returned guard is dropped.
    virtual std::shared_ptr<void> every(std::chrono::milliseconds period, std::function<void()> tick) = 0;
    // Runs `f` on the UI thread soon. Any thread may call it; once the loop has ended `f` never runs.
    virtual void post(std::function<void()> f) = 0;
};

namespace detail {
struct CellBase {
    Ui* ui = nullptr;
    std::uint64_t version = 0;
    std::uint64_t read_in_render = 0;  // the render that last read it; 0 for none
    void mark_read();
    void changed();
};
}  // namespace detail

// A handle on one state cell; copies share the cell.
template <class T>
class Cell {
public:
    Cell() = default;

    const T& get() const {
        slot_->mark_read();
        return slot_->value;
    }
    // A handle is like a pointer: a const handle still writes the shared cell.
    void set(T value) const {
        slot_->value = std::move(value);
        slot_->changed();
    }
    // Changes the value in place, as one write; returns what `change` returns.
    template <class F>
    decltype(auto) update(F&& change) const {
        struct Notify {
            detail::CellBase* s;
            ~Notify() { s->changed(); }
        } notify{slot_.get()};
        return change(slot_->value);
    }
    // Grows by one with every write.
    std::uint64_t version() const { return slot_->version; }
    // The same for every handle on one cell: a memo whose handlers hold a cell names it among its inputs.
    const void* identity() const { return slot_.get(); }

private:
    friend class Ui;
    struct Slot : detail::CellBase {
        T value;
    };
    std::shared_ptr<Slot> slot_;
};

// A value computed from a cell, recomputed only when the cell has been written since. Its version grows only when
// the recomputed value differs from the last one.
template <class T>
class Derived {
public:
    template <class S, class F>
    const T& from(const Cell<S>& source, F&& compute) {
        const S& s = source.get();
        if (!value_ || source.version() != seen_) {
            T next = compute(s);
            seen_ = source.version();
            if (!value_ || !(next == *value_)) {
                value_ = std::move(next);
                ++version_;
            }
        }
        return *value_;
    }
    std::uint64_t version() const { return version_; }
    // The last computed value; only after a first `from`.
    const T& value() const { return *value_; }

private:
    std::optional<T> value_;
    std::uint64_t seen_ = 0;
    std::uint64_t version_ = 0;
};

class Ui {
public:
    // `schedule` is called once for a burst of writes; the host answers it by calling `render()` soon (GTK: on
    // idle). Patches and scripts go to `page`; timers and outcomes of background work go through `loop`.
    Ui(std::function<void()> schedule, Page& page, std::shared_ptr<Loop> loop);
    Ui(const Ui&) = delete;
    Ui& operator=(const Ui&) = delete;
    ~Ui();

    template <class T>
    Cell<T> cell(T initial) {
        Cell<T> c;
        c.slot_ = std::make_shared<typename Cell<T>::Slot>();
        c.slot_->ui = this;
        c.slot_->value = std::move(initial);
        return c;
    }

    // The state of the component with identity `key`, made by `make()` on the component's first render and kept
    // while every render reaches it; a render that doesn't drops it (its destructor runs at the end of that
    // render). A different key is a different component with fresh state.
    template <class S, class Make>
    std::shared_ptr<S> hold(const std::string& key, Make&& make) {
        auto it = held_.find(key);
        if (it == held_.end() || it->second.type != &typeid(S)) {
            std::shared_ptr<S> made = make();
            it = held_.insert_or_assign(key, Held{made, &typeid(S), 0}).first;
        }
        it->second.seen = generation_;
        return std::static_pointer_cast<S>(it->second.state);
    }

    // Runs `effect` after the render under way has been handed to the page.
    void after_render(std::function<void()> effect) { effects_.push_back(std::move(effect)); }

    // Runs `effect` after this render when `version` differs from the one `seen` holds, and remembers it.
    void effect_on(std::uint64_t& seen, std::uint64_t version, std::function<void()> effect);

    // Sends a script text to the page, in order with the page's patches.
    void evaluate(std::string script) { page_.evaluate(std::move(script)); }
    Page& page() { return page_; }

    // Calls `tick` on the UI thread every `period` while the returned guard is held (by the component whose
    // timer it is).
    std::shared_ptr<void> every(std::chrono::milliseconds period, std::function<void()> tick) {
        return loop_->every(period, std::move(tick));
    }

    // Runs `work` on a thread of its own and hands what it returns to `done` on the UI thread, the one place cells
    // are written. Dropping the returned guard (with the component that holds it) lets the work run to its end but
    // keeps its outcome from `done`. The outcome is a std::expected whose error can be made from an `Error`; work
    // that ends by an exception delivers that as an error, so `done` is always called while the guard is held.
    template <class Work, class Done>
    std::shared_ptr<void> background(Work work, Done done) {
        using Outcome = std::invoke_result_t<Work&>;
        using Receiver = std::function<void(Outcome)>;
        auto receiver = std::make_shared<Receiver>(std::move(done));
        auto deliver = [loop = loop_, weak = std::weak_ptr<Receiver>(receiver)](Outcome outcome) {
            loop->post([weak, outcome = std::make_shared<Outcome>(std::move(outcome))] {
                if (auto receiver = weak.lock()) (*receiver)(std::move(*outcome));
            });
        };
        try {
            std::thread([work = std::move(work), deliver]() mutable { deliver(run_caught(work)); }).detach();
        } catch (const std::exception& e) {
            deliver(Outcome(std::unexpected(Error(std::string("Can't start the work: ") + e.what()))));
        }
        return receiver;
    }

    // Renders the root view: the page receives "window.pellumoUi.patch(html)", in which memos the page already holds
    // are placeholders, then the effects run.
    void render();
    // The page has started again from an empty document (its process ended): the next render, scheduled here,
    // sends the whole document. Components that put scripts into the page key themselves by `page_generation()`
    // so that they are made afresh for the new document.
    void page_reloaded();
    std::uint64_t page_generation() const { return page_generation_; }
    void set_root(std::function<Node()> root) { root_ = std::move(root); }

    // A DOM event from the page: calls the handler that the element `address` had in the last render. False when
    // it had none (the element is gone, or the event came from a document older than the last render). The event
    // "resend" with no address says the page lacked an element a patch kept: the next render sends everything.
    bool dispatch(std::string_view address, const Event& event);

    bool rendering() const { return rendering_; }
    std::uint64_t generation() const { return generation_; }
    std::uint64_t renders() const { return renders_; }
    // The whole document of the last render, placeholders filled in; made when first asked for.
    const std::string& last_html() const;
    std::size_t memos() const { return memos_.size(); }

private:
    friend struct detail::CellBase;
    void cell_changed(const detail::CellBase& cell);
    void resend();

    template <class Work>
    static std::invoke_result_t<Work&> run_caught(Work& work) {
        using Outcome = std::invoke_result_t<Work&>;
        try {
            return work();
        } catch (const std::exception& e) {
            return Outcome(std::unexpected(Error(std::string("The work stopped: ") + e.what())));
        } catch (...) {
            return Outcome(std::unexpected(Error("The work stopped unexpectedly")));
        }
    }

    struct Held {
        std::shared_ptr<void> state;
        const std::type_info* type;
        std::uint64_t seen;
    };

    std::function<void()> schedule_;
    Page& page_;
    std::shared_ptr<Loop> loop_;
    std::function<Node()> root_;
    std::map<std::string, Held> held_;
    std::vector<std::function<void()>> effects_;
    HandlerTable handlers_;
    MemoTable memos_;
    Written written_;                          // the last render
    mutable std::optional<std::string> html_;  // its whole document, once asked for
    bool page_current_ = false;                // the page holds the last render
    std::uint64_t generation_ = 1;             // the render under way, or the next one
    std::uint64_t last_rendered_ = 0;          // the last finished render
    std::uint64_t renders_ = 0;
    std::uint64_t page_generation_ = 0;
    bool rendering_ = false;
    bool scheduled_ = false;
};

}  // namespace pellumo::ui
