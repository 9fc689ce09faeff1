#include "app/ui/html.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace pellumo::ui {

namespace {

bool is_void_element(std::string_view tag) { return tag == "input" || tag == "br" || tag == "img" || tag == "meta"; }

// FNV-1a: addresses can be long (an editor is keyed by its folder), the page only needs a short stable name.
std::string short_name(std::string_view address) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : address) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

}  // namespace

struct MadeMemo {
    std::shared_ptr<const void> inputs;
    const std::type_info* type = nullptr;
    bool (*same)(const void*, const void*) = nullptr;
    std::string html;               // as the write that made it sent it: the memos it kept are placeholders
    std::vector<MemoAt> kept;       // those placeholders, counted from the start of `html`
    std::string placeholder;        // what a page that holds it is sent
    std::vector<Handler> handlers;  // of its own elements; those of the memos inside it stay with them
    std::vector<std::shared_ptr<const MadeMemo>> inside;  // the memos in it, made or kept: it holds them
    // The last write that reached it, and the memo it stood in then (none at the top). Nothing else changes once
    // it is made.
    mutable std::uint64_t written = 0;
    mutable std::weak_ptr<const MadeMemo> parent;
};

namespace {

// `text` with each placeholder in it filled in, all the way down.
void append_filled(std::string& out, std::string_view text, const std::vector<MemoAt>& kept) {
    std::size_t at = 0;
    for (const auto& k : kept) {
        out.append(text, at, k.at - at);
        append_filled(out, k.made->html, k.made->kept);
        at = k.at + k.length;
    }
    out.append(text, at);
}

}  // namespace

struct Writer {
    Writer(HandlerTable& handlers, MemoTable* memos) : handlers(handlers), memos(memos) {}

    HandlerTable& handlers;
    MemoTable* memos;     // none: memos are written as ordinary subtrees
    std::string out;      // with memos, the patch
    std::string address;  // of the element being written: the keys or places from the root down
    // The memos being made afresh, outermost first: the innermost takes the handlers and memos written in it.
    struct Making {
        std::shared_ptr<MadeMemo> made;
        std::size_t begin, kept_from;  // where it starts in `out` and in `kept`
    };
    std::vector<Making> making;
    std::vector<MemoAt> kept;       // the placeholders in `out`
    std::vector<MemoAt> outermost;  // the memos at the top of `out`
    bool twice = false;             // a key was used twice

    void node(const Node& n, std::size_t place) {
        switch (n.kind) {
            case Node::Kind::Text: out += escape_text(n.name); return;
            case Node::Kind::Raw: out += n.name; return;
            case Node::Kind::Fragment: children(n); return;
            case Node::Kind::Element: element(n, place); return;
            case Node::Kind::Memo: memo(*n.part, place); return;
        }
    }

    void children(const Node& n) {
        // Places count elements only, so a text that comes and goes doesn't move its siblings' addresses. A memo
        // makes one element.
        std::size_t place = 0;
        for (const auto& c : n.children) {
            node(c, place);
            if (c.kind == Node::Kind::Element || c.kind == Node::Kind::Memo) ++place;
        }
    }

    void add_handler(const std::string& name, const On& h) {
        if (making.empty()) {
            handlers.add(name, h.type, h.handler);
            return;
        }
        MadeMemo& m = *making.back().made;
        memos->handlers_[name + ' ' + h.type] = {making.back().made, m.handlers.size()};
        m.handlers.push_back(h.handler);
    }

    // Whether the write under way has reached this memo already, by itself or inside a memo it kept.
    bool reached(std::shared_ptr<const MadeMemo> m) const {
        for (; m; m = m->parent.lock())
            if (m->written == memos->writes_) return true;
        return false;
    }

    // Where a memo stands: in the memo being made, else at the top, where it is written from `at` to the end of
    // `out` (the caller writes it next).
    void place_memo(const std::shared_ptr<const MadeMemo>& m, std::size_t at) {
        m->written = memos->writes_;
        if (making.empty()) {
            m->parent.reset();
            outermost.push_back({at, 0, m});
        } else {
            m->parent = making.back().made;
            making.back().made->inside.push_back(m);
        }
    }

    void memo(const MemoPart& m, std::size_t place) {
        if (!memos) {
            made_element(m.make(), m.key, place);
            return;
        }
        // Alive means in the last document, which the page holds (see MemoTable).
        auto it = memos->made_.try_emplace(m.key).first;
        const std::shared_ptr<const MadeMemo> was = it->second.lock();
        if (was && reached(was)) {
            // A second memo under one key in one document: the page could take either element for the other, so
            // this write sends no placeholders and the next makes both again.
            twice = true;
            memos->made_.erase(it);
            made_element(m.make(), m.key, place);
            return;
        }
        if (was && was->type == m.type && was->same(was->inputs.get(), m.inputs.get())) {
            keep(was);
            return;
        }
        Node made = m.make();
        if (made.kind != Node::Kind::Element) {
            memos->made_.erase(it);
            node(made, place);
            return;
        }
        auto e = std::make_shared<MadeMemo>();
        e->inputs = m.inputs;
        e->type = m.type;
        e->same = m.same;
        e->placeholder = "<" + made.name + " data-key=\"" + escape_attr(m.key) + "\" data-kept>";
        if (!is_void_element(made.name)) e->placeholder += "</" + made.name + ">";
        it->second = e;  // before the memos inside it are written, which may add keys
        place_memo(e, out.size());
        making.push_back({e, out.size(), kept.size()});
        made_element(std::move(made), m.key, place);
        const Making done = std::move(making.back());
        making.pop_back();
        if (making.empty()) outermost.back().length = out.size() - done.begin;
        e->html.assign(out, done.begin);
        for (std::size_t i = done.kept_from; i < kept.size(); ++i)
            e->kept.push_back({kept[i].at - done.begin, kept[i].length, kept[i].made});
    }

    // A memo's element, under the memo's key and addressed from it alone, so that it can be kept wherever it stands.
    void made_element(Node made, const std::string& k, std::size_t place) {
        if (made.kind != Node::Kind::Element) {
            node(made, place);
            return;
        }
        bool keyed = false;
        for (auto& a : made.attrs)
            if (a.name == "data-key") a.value = k, keyed = true;
        if (!keyed) made.attrs.insert(made.attrs.begin(), key(k));
        const std::string outer = std::exchange(address, {});
        element(made, 0);
        address = outer;
    }

    // A memo kept from the last write: a placeholder for a page that holds it, else its element in full. Either
    // way its handlers and the memos inside it stay where they are.
    void keep(const std::shared_ptr<const MadeMemo>& m) {
        const std::size_t at = out.size();
        place_memo(m, at);
        if (memos->page_holds_) {
            kept.push_back({at, m->placeholder.size(), m});
            out += m->placeholder;
        } else {
            append_filled(out, m->html, m->kept);
        }
        if (making.empty()) outermost.back().length = out.size() - at;
    }

    void write(const Node& root) {
        if (memos) ++memos->writes_;
        node(root, 0);
        if (!memos) return;
        // The memos of the last document that this one doesn't hold go here.
        memos->outermost_.clear();
        for (const auto& m : outermost) memos->outermost_.push_back(m.made);
        if (twice) {
            // Written in full, the document is text alone.
            std::string whole;
            append_filled(whole, out, kept);
            out = std::move(whole);
            kept.clear();
            outermost.clear();
        }
        memos->page_holds_ = true;
        memos->sweep();
    }

    void element(const Node& n, std::size_t place) {
        const std::size_t outer = address.size();
        address += '/';
        if (auto k = n.attr("data-key")) {
            address += 'k';
            address += *k;
        } else if (auto i = n.attr("id")) {
            address += '#';
            address += *i;
        } else {
            address += std::to_string(place);
        }

        out += '<';
        out += n.name;
        for (const auto& a : n.attrs) {
            out += ' ';
            out += a.name;
            if (!a.value.empty()) {
                out += "=\"";
                out += escape_attr(a.value);
                out += '"';
            }
        }
        if (!n.styles.empty()) {
            std::string style;
            for (const auto& s : n.styles) {
                if (s.value.empty()) continue;
                if (!style.empty()) style += "; ";
                style += s.property;
                style += ": ";
                style += s.value;
            }
            out += " style=\"";
            out += escape_attr(style);
            out += '"';
        }
        if (!n.handlers.empty()) {
            const std::string name = short_name(address);
            std::string types;
            for (const auto& h : n.handlers) {
                if (!types.empty()) types += ' ';
                types += h.type;
                add_handler(name, h);
            }
            out += " data-h=\"" + name + "\" data-on=\"" + escape_attr(types) + '"';
        }
        out += '>';
        if (!is_void_element(n.name)) {
            children(n);
            out += "</";
            out += n.name;
            out += '>';
        }
        address.resize(outer);
    }
};

std::optional<std::string_view> Node::attr(std::string_view name) const {
    for (const auto& a : attrs)
        if (a.name == name) return std::string_view(a.value);
    return std::nullopt;
}

Node style_sheet(std::string_view css) {
    // A style element's content is not unescaped by the parser, so the sheet goes in as it stands; it is ours.
    return el("style", Node::raw(std::string(css)));
}

Css css(std::string property, std::string value) {
    const bool safe = std::none_of(value.begin(), value.end(), [](char c) {
        return c == ';' || c == '{' || c == '}' || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>' ||
               static_cast<unsigned char>(c) < 0x20;
    });
    if (!safe) value.clear();
    return {std::move(property), std::move(value)};
}

std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string escape_attr(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

void HandlerTable::add(std::string address, std::string type, Handler h) {
    // Two siblings with the same key share an address; the later one wins, as the page would keep only one.
    handlers_[address + ' ' + type] = std::move(h);
}

const Handler* HandlerTable::find(std::string_view address, std::string_view type) const {
    std::string k;
    k.reserve(address.size() + 1 + type.size());
    k.append(address).append(1, ' ').append(type);
    auto it = handlers_.find(k);
    return it == handlers_.end() ? nullptr : &it->second;
}

std::size_t MemoTable::size() const {
    return std::size_t(std::count_if(made_.begin(), made_.end(), [](const auto& e) { return !e.second.expired(); }));
}

const Handler* MemoTable::find(std::string_view address, std::string_view type) const {
    std::string k;
    k.reserve(address.size() + 1 + type.size());
    k.append(address).append(1, ' ').append(type);
    auto it = handlers_.find(k);
    if (it == handlers_.end()) return nullptr;
    // The memo lives on in the document while the caller holds the pointer.
    const auto made = it->second.made.lock();
    return made ? &made->handlers[it->second.index] : nullptr;
}

void MemoTable::sweep() {
    // Entries of memos gone pile up as keys come and go (a zoom's block is known by its start); sweeping them
    // once the lookups have doubled costs each write the same on average.
    if (made_.size() + handlers_.size() <= 2 * swept_ + 64) return;
    std::erase_if(made_, [](const auto& e) { return e.second.expired(); });
    std::erase_if(handlers_, [](const auto& e) { return e.second.made.expired(); });
    swept_ = made_.size() + handlers_.size();
}

std::string write_html(const Node& root, HandlerTable& handlers) {
    Writer w(handlers, nullptr);
    w.node(root, 0);
    return std::move(w.out);
}

Written write_html(const Node& root, HandlerTable& handlers, MemoTable& memos) {
    Writer w(handlers, &memos);
    w.write(root);
    return {std::move(w.out), std::move(w.kept), std::move(w.outermost)};
}

std::string Written::html() const {
    std::string out;
    append_filled(out, patch, kept);
    return out;
}

bool Written::same_document(const Written& last) const {
    if (outermost.size() != last.outermost.size()) return false;
    std::size_t at = 0, last_at = 0;
    for (std::size_t i = 0; i < outermost.size(); ++i) {
        const MemoAt &m = outermost[i], &l = last.outermost[i];
        if (m.made != l.made || std::string_view(patch).substr(at, m.at - at) !=
                                    std::string_view(last.patch).substr(last_at, l.at - last_at))
            return false;
        at = m.at + m.length;
        last_at = l.at + l.length;
    }
    return std::string_view(patch).substr(at) == std::string_view(last.patch).substr(last_at);
}

}  // namespace pellumo::ui
