#pragma once
// Element trees that views build and the page receives as HTML. A view returns a tree of `Node`s written much like
// the markup it stands for:
//
//     div(cls("transport"),
//         button(cls("play"), on_click(toggle), playing ? "❚❚" : "▶"),
//         span(cls("spacer")))
//
// Every text and attribute value is escaped when the tree is written out. Elements may carry handlers for DOM
// events; writing the tree gives each such element a stable address (from the identity keys and ids on its way
// down from the root, else its place among its siblings) so an event from the page reaches the handler that the
// last render gave that element.
//
// A subtree that depends only on a few values can be marked with `memo`: while those values stay the same from one
// write to the next, its view is not called again, its HTML is not written again, and the page is sent a
// placeholder in its stead, which the page keeps as the element it already has (app/ui/page.js). The timeline's
// blocks are made this way, so an edit costs about the same on a take with three hundred zooms as with three.
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pellumo::ui {

// A DOM event as the page reports it.
struct Event {
    std::string type;      // "click", "input", "change", "keydown", "loadedmetadata", "error"
    std::string value;     // the control's value for "input" and "change"
    bool checked = false;  // a checkbox's state for "input" and "change"
    std::string key;       // the key value for "keydown"
    bool cmd = false, shift = false;
    bool on_self = false;  // the event's target is the handler's own element, not one inside it
    bool operator==(const Event&) const = default;
};

using Handler = std::function<void(const Event&)>;

struct Attr {
    std::string name, value;
};

// One style property; several are joined into the element's style attribute.
struct Css {
    std::string property, value;
};

struct On {
    std::string type;
    Handler handler;
};

class Node;
using Nodes = std::vector<Node>;
struct MemoPart;

class Node {
public:
    enum class Kind { Element, Text, Raw, Fragment, Memo };

    static Node element(std::string tag) { return Node(Kind::Element, std::move(tag)); }
    static Node text(std::string text) { return Node(Kind::Text, std::move(text)); }
    // Markup written as it stands: only for the program's own assets (the style sheet).
    static Node raw(std::string markup) { return Node(Kind::Raw, std::move(markup)); }
    static Node fragment(Nodes children) {
        Node n(Kind::Fragment, {});
        n.children = std::move(children);
        return n;
    }
    static Node memo(std::shared_ptr<const MemoPart> part) {
        Node n(Kind::Memo, {});
        n.part = std::move(part);
        return n;
    }

    Kind kind = Kind::Element;
    std::string name;  // tag, or the text of a text or raw node
    std::vector<Attr> attrs;
    std::vector<Css> styles;
    std::vector<On> handlers;
    Nodes children;
    std::shared_ptr<const MemoPart> part;  // of a memo

    // The value of an attribute, for tests and for keys; nothing when absent.
    std::optional<std::string_view> attr(std::string_view name) const;

private:
    Node(Kind kind, std::string name) : kind(kind), name(std::move(name)) {}
};

// The parts an element is built from. Anything that is not an attribute, style or handler is a child: a node, a
// text, a list of nodes, or an optional node (absent adds nothing).
inline void add_part(Node& n, Attr a) { n.attrs.push_back(std::move(a)); }
inline void add_part(Node& n, Css c) { n.styles.push_back(std::move(c)); }
inline void add_part(Node& n, On o) { n.handlers.push_back(std::move(o)); }
inline void add_part(Node& n, Node child) { n.children.push_back(std::move(child)); }
inline void add_part(Node& n, std::string text) { n.children.push_back(Node::text(std::move(text))); }
inline void add_part(Node& n, std::string_view text) { n.children.push_back(Node::text(std::string(text))); }
inline void add_part(Node& n, const char* text) { n.children.push_back(Node::text(text)); }
inline void add_part(Node& n, Nodes children) {
    for (auto& c : children) n.children.push_back(std::move(c));
}
inline void add_part(Node& n, std::optional<Node> child) {
    if (child) n.children.push_back(std::move(*child));
}
// An empty attribute name means "nothing": lets `flag` drop a boolean attribute that is off.
inline void add_part(Node& n, std::optional<Attr> a) {
    if (a) n.attrs.push_back(std::move(*a));
}

template <class... Parts>
Node el(std::string tag, Parts&&... parts) {
    Node n = Node::element(std::move(tag));
    (add_part(n, std::forward<Parts>(parts)), ...);
    return n;
}

#define PELLUMO_UI_TAG(name, tag)                      \
    template <class... Parts>                          \
    Node name(Parts&&... parts) {                      \
        return el(tag, std::forward<Parts>(parts)...); \
    }
PELLUMO_UI_TAG(div, "div")
PELLUMO_UI_TAG(span, "span")
PELLUMO_UI_TAG(p, "p")
PELLUMO_UI_TAG(button, "button")
PELLUMO_UI_TAG(video, "video")
PELLUMO_UI_TAG(svg, "svg")
PELLUMO_UI_TAG(path, "path")
PELLUMO_UI_TAG(aside, "aside")
PELLUMO_UI_TAG(main_, "main")
PELLUMO_UI_TAG(nav, "nav")
PELLUMO_UI_TAG(header, "header")
PELLUMO_UI_TAG(h1, "h1")
PELLUMO_UI_TAG(h2, "h2")
PELLUMO_UI_TAG(ul, "ul")
PELLUMO_UI_TAG(li, "li")
PELLUMO_UI_TAG(label, "label")
PELLUMO_UI_TAG(input, "input")
PELLUMO_UI_TAG(kbd, "kbd")
#undef PELLUMO_UI_TAG

// The program's own style sheet in a style element.
Node style_sheet(std::string_view css);

inline Attr attr(std::string name, std::string value = {}) { return {std::move(name), std::move(value)}; }
inline Attr id(std::string v) { return {"id", std::move(v)}; }
inline Attr cls(std::string v) { return {"class", std::move(v)}; }
inline Attr title(std::string v) { return {"title", std::move(v)}; }
// The identity of an element: the page keeps the element when its key stays, and makes a fresh one when the key
// changes. Keys (and ids) must be unique in the whole document, since the page matches them across it: an
// editor keyed by a folder and a list item keyed by the same folder would be taken for one another. Also part of
// the addresses of the handlers inside the element.
inline Attr key(std::string v) { return {"data-key", std::move(v)}; }
// A boolean attribute, present only when `on`.
inline std::optional<Attr> flag(std::string name, bool on) {
    if (!on) return std::nullopt;
    return Attr{std::move(name), {}};
}
// A class attribute present only when `on`.
inline std::optional<Attr> cls_when(bool on, std::string v) {
    if (!on) return std::nullopt;
    return Attr{"class", std::move(v)};
}
// The page's own script owns this element's inline style and data attributes (and, with "text", its text; with
// "children", its children); patches leave them alone.
inline Attr owned_by_script(std::string what = "style") { return {"data-keep", std::move(what)}; }

// A style property. Values that could end the declaration or the attribute are dropped, so a value taken from a
// document (a colour text) can't add properties of its own.
Css css(std::string property, std::string value);

inline On on(std::string type, Handler h) { return {std::move(type), std::move(h)}; }
inline On on_click(std::function<void()> f) {
    return {"click", [f = std::move(f)](const Event&) { f(); }};
}
inline On on_input(Handler h) { return {"input", std::move(h)}; }
inline On on_change(Handler h) { return {"change", std::move(h)}; }

// Nodes for each item of a list.
template <class List, class F>
Nodes each(const List& list, F&& make) {
    Nodes out;
    for (const auto& item : list) out.push_back(make(item));
    return out;
}

// A memo: the inputs a subtree depends on and the view that makes it from them.
struct MemoPart {
    std::string key;
    std::shared_ptr<const void> inputs;
    const std::type_info* type = nullptr;
    bool (*same)(const void* a, const void* b) = nullptr;
    std::function<Node()> make;
};

// The element `make()` returns, made and written again only when `inputs` differ (by ==) from the ones it was last
// made from, and sent to a page that holds it as a placeholder. `key` becomes the element's identity key and must
// be unique in the document, like every key. `make` runs later, while the tree is written, so it captures what it
// needs by value; what it returns must depend on `inputs` alone, with handlers that stay right while the inputs
// stay the same. It holds no component state (`Ui::hold`) and reads no cells: a kept subtree's view is not called,
// so neither would be reached. Without a table of memos (`write_html` with two arguments) it is an ordinary subtree.
template <class Inputs, class Make>
Node memo(std::string key, Inputs inputs, Make&& make) {
    auto part = std::make_shared<MemoPart>();
    part->key = std::move(key);
    part->inputs = std::make_shared<const Inputs>(std::move(inputs));
    part->type = &typeid(Inputs);
    part->same = [](const void* a, const void* b) {
        return *static_cast<const Inputs*>(a) == *static_cast<const Inputs*>(b);
    };
    part->make = std::forward<Make>(make);
    return Node::memo(std::move(part));
}

// `make()` when `condition` holds, else nothing.
template <class F>
std::optional<Node> when(bool condition, F&& make) {
    if (!condition) return std::nullopt;
    return make();
}

std::string escape_text(std::string_view text);
std::string escape_attr(std::string_view value);

// The handlers of one written tree, by element address and event type. A write with memos leaves the handlers
// inside memos in the table of memos (`MemoTable::find`).
class HandlerTable {
public:
    void add(std::string address, std::string type, Handler h);
    // The handler the element at `address` had for `type`, or nullptr.
    const Handler* find(std::string_view address, std::string_view type) const;
    std::size_t size() const { return handlers_.size(); }

private:
    std::unordered_map<std::string, Handler> handlers_;  // address + " " + type
};

// One memo's element as a write made it; it stays as it is while it is kept (html.cpp).
struct MadeMemo;

// Where a memo's element stands in a written text (or its placeholder, when kept), and the memo.
struct MemoAt {
    std::size_t at = 0, length = 0;
    std::shared_ptr<const MadeMemo> made;
};

// What one write keeps of its memos for the next: each memo's inputs, element and handlers, by key.
//
// A kept memo costs the next write the same whatever it holds: its element is one placeholder in the patch and a
// reference in the document, and its handlers stay where they are. To allow that, the memos of a document hold
// each other as it nests them, and the table holds the outermost: a memo stays alive exactly while it is in the
// last document written, so a memo found by its key and still alive is one the page holds, wherever it stood, and
// a memo no write reaches any more goes with the memo that held it. The lookups by key and by handler address
// refer to memos without holding them; the entries of memos gone are swept out now and then.
class MemoTable {
public:
    // The page no longer holds the document last written (it started again): the next write sends every memo in
    // full, though those whose inputs stayed are still not made again.
    void page_reset() { page_holds_ = false; }
    // How many memos the last document holds.
    std::size_t size() const;
    // The handler of the element at `address` inside a memo of the last document, for `type`, or nullptr.
    const Handler* find(std::string_view address, std::string_view type) const;

private:
    friend struct Writer;
    struct Handled {
        std::weak_ptr<const MadeMemo> made;
        std::size_t index = 0;  // of the handler in the memo
    };
    void sweep();

    std::unordered_map<std::string, std::weak_ptr<const MadeMemo>> made_;  // by key
    std::unordered_map<std::string, Handled> handlers_;                    // by address + " " + type
    std::vector<std::shared_ptr<const MadeMemo>> outermost_;               // of the last document: they hold the rest
    std::size_t swept_ = 0;  // entries in the lookups after the last sweep
    std::uint64_t writes_ = 0;
    bool page_holds_ = true;
};

// Writes the tree as HTML. Elements with handlers get the attributes "data-h" (their address) and "data-on" (the
// event types, space separated); their handlers go into `handlers`. An element made by a memo is addressed from its
// key, wherever it stands, so that its handlers keep their addresses while it is kept.
std::string write_html(const Node& root, HandlerTable& handlers);

// A write with memos: the patch for a page that holds the last document written with the same table, in which
// every memo kept since then is a placeholder, `<TAG data-key="KEY" data-kept></TAG>`; the whole document is
// that patch with each placeholder filled in, made only when asked for.
struct Written {
    std::string patch;
    std::vector<MemoAt> kept;       // the placeholders in `patch`, in order
    std::vector<MemoAt> outermost;  // the memos at the top of the document, made or kept, in order
    std::string html() const;
    // Whether the document is the one `last` wrote: the same text outside the outermost memos, and the same memos.
    // A memo made again from other inputs counts as a change, though it may write the same.
    bool same_document(const Written& last) const;
};
Written write_html(const Node& root, HandlerTable& handlers, MemoTable& memos);

}  // namespace pellumo::ui
