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

struct Writer {
    Writer(HandlerTable& handlers, MemoTable* memos) : handlers(handlers), memos(memos) {}

    HandlerTable& handlers;
    MemoTable* memos;  // none: memos are written as ordinary subtrees
    std::string out;
    std::string address;  // of the element being written: the keys or places from the root down
    // The memos being made afresh, outermost first: they record the handlers and memos written inside them.
    std::vector<MemoTable::Entry*> making;
    // Where kept memos stand in `out`, and their placeholders.
    struct Kept {
        std::size_t begin, end;
        const MemoTable::Entry* entry;
    };
    std::vector<Kept> kept;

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
        handlers.add(name, h.type, h.handler);
        for (auto* e : making) e->handlers.push_back({name, h.type, h.handler});
    }

    void memo(const MemoPart& m, std::size_t place) {
        if (!memos) {
            made_element(m.make(), m.key, place);
            return;
        }
        auto [it, fresh] = memos->entries_.try_emplace(m.key);
        MemoTable::Entry& e = it->second;
        if (!fresh && e.seen == memos->writes_) {
            // A second memo under one key in one document: the page could take either element for the other, so
            // both are written as they stand and neither is kept.
            std::erase_if(kept, [&](const Kept& k) { return k.entry == &e; });
            if (std::find(making.begin(), making.end(), &e) == making.end()) memos->entries_.erase(it);
            made_element(m.make(), m.key, place);
            return;
        }
        for (auto* outer : making) outer->nested.push_back(m.key);
        if (!fresh && e.type == m.type && e.same(e.inputs.get(), m.inputs.get())) {
            keep(e);
            return;
        }
        Node made = m.make();
        if (made.kind != Node::Kind::Element) {
            memos->entries_.erase(it);
            node(made, place);
            return;
        }
        e = MemoTable::Entry{m.inputs, m.type, m.same, {}, {}, {}, {}, memos->writes_};
        e.placeholder = "<" + made.name + " data-key=\"" + escape_attr(m.key) + "\" data-kept>";
        if (!is_void_element(made.name)) e.placeholder += "</" + made.name + ">";
        const std::size_t begin = out.size();
        making.push_back(&e);
        made_element(std::move(made), m.key, place);
        making.pop_back();
        e.html.assign(out, begin);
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

    // Writes a memo kept from the last write: its HTML and handlers as they were, and a placeholder to the page.
    void keep(MemoTable::Entry& e) {
        mark_seen(e);
        const std::size_t begin = out.size();
        out += e.html;
        for (const auto& h : e.handlers) {
            handlers.add(h.address, h.type, h.handler);
            for (auto* outer : making) outer->handlers.push_back(h);
        }
        for (auto* outer : making) outer->nested.insert(outer->nested.end(), e.nested.begin(), e.nested.end());
        if (memos->page_holds_) kept.push_back({begin, out.size(), &e});
    }

    void write(const Node& root) {
        if (memos) ++memos->writes_;
        node(root, 0);
        if (!memos) return;
        std::erase_if(memos->entries_, [&](const auto& entry) { return entry.second.seen != memos->writes_; });
        memos->page_holds_ = true;
    }

    void mark_seen(MemoTable::Entry& e) {
        e.seen = memos->writes_;
        for (const auto& k : e.nested)
            if (auto it = memos->entries_.find(k); it != memos->entries_.end()) it->second.seen = memos->writes_;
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

std::string write_html(const Node& root, HandlerTable& handlers) {
    Writer w(handlers, nullptr);
    w.node(root, 0);
    return std::move(w.out);
}

Written write_html(const Node& root, HandlerTable& handlers, MemoTable& memos) {
    Writer w(handlers, &memos);
    w.write(root);

    Written written;
    std::size_t at = 0;
    for (const auto& k : w.kept) {
        written.patch.append(w.out, at, k.begin - at);
        written.patch += k.entry->placeholder;
        at = k.end;
    }
    written.patch.append(w.out, at);
    written.html = std::move(w.out);
    return written;
}

}  // namespace pellumo::ui
