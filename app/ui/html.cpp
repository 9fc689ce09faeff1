#include "app/ui/html.h"

#include <algorithm>
#include <cstdio>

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

struct Writer {
    HandlerTable& handlers;
    std::string out;
    std::string address;  // of the element being written: the keys or places from the root down

    void node(const Node& n, std::size_t place) {
        switch (n.kind) {
            case Node::Kind::Text: out += escape_text(n.name); return;
            case Node::Kind::Raw: out += n.name; return;
            case Node::Kind::Fragment: children(n); return;
            case Node::Kind::Element: element(n, place); return;
        }
    }

    void children(const Node& n) {
        // Places count elements only, so a text that comes and goes doesn't move its siblings' addresses.
        std::size_t place = 0;
        for (const auto& c : n.children) {
            node(c, place);
            if (c.kind == Node::Kind::Element) ++place;
        }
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
                handlers.add(name, h.type, h.handler);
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

}  // namespace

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
    Writer w{handlers, {}, {}};
    w.node(root, 0);
    return std::move(w.out);
}

}  // namespace pellumo::ui
