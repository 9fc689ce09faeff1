#pragma once
// A page for tests of views: it keeps what the views send to it, and lets a test act as the user by finding an
// element in the last render and sending its handler an event.
#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/ui/test_loop.h"
#include "app/ui/ui.h"
#include "core/json_read.h"

namespace pellumo::ui {

class TestPage : public Page {
public:
    std::vector<std::string> scripts;
    std::vector<std::string> routes;
    std::function<void(std::string)> listener;
    int scheduled = 0;
    int listeners_ = 0;
    std::shared_ptr<TestLoop> loop = std::make_shared<TestLoop>();
    Ui ui{[this] { ++scheduled; }, *this, loop};

    // The document the page holds, as markup: every patch applied as the page applies it, a placeholder
    // standing for the element the page already held under its key. "<missing KEY>" marks a placeholder the page
    // had nothing for.
    std::string document;

    void evaluate(std::string script) override {
        constexpr std::string_view patch = "window.pellumoUi.patch(";
        if (script.starts_with(patch) && script.ends_with(")")) {
            auto text = json::parse(std::string_view(script).substr(patch.size(), script.size() - patch.size() - 1));
            if (text && text->root().IsString())
                document = apply_patch({text->root().GetString(), text->root().GetStringLength()}, document);
            else
                document = "<unreadable patch>";
        }
        scripts.push_back(std::move(script));
    }

    static std::string apply_patch(const std::string& patch, const std::string& held) {
        static const std::regex placeholder(R"re(<([a-z0-9]+) data-key="([^"]*)" data-kept>(</\1>)?)re");
        std::string out;
        std::size_t at = 0;
        for (std::sregex_iterator it(patch.begin(), patch.end(), placeholder), end; it != end; ++it) {
            out.append(patch, at, std::size_t(it->position()) - at);
            out += element_with_key(held, (*it)[1], (*it)[2]);
            at = std::size_t(it->position() + it->length());
        }
        out.append(patch, at);
        return out;
    }

    // The markup of the element `tag` whose key attribute (as written) is `key`, in well-formed markup.
    static std::string element_with_key(const std::string& html, const std::string& tag, const std::string& key) {
        const std::size_t mark = html.find(" data-key=\"" + key + "\"");
        if (mark == std::string::npos) return "<missing " + key + ">";
        const std::size_t begin = html.rfind('<', mark);
        if (tag == "input") return html.substr(begin, html.find('>', mark) + 1 - begin);
        const std::string open = "<" + tag, close = "</" + tag + ">";
        std::size_t depth = 0;
        for (std::size_t at = begin;;) {
            std::size_t o = html.find(open, at), c = html.find(close, at);
            while (o != std::string::npos && o + open.size() < html.size() && html[o + open.size()] != ' ' &&
                   html[o + open.size()] != '>')
                o = html.find(open, o + 1);
            if (c == std::string::npos) return "<missing " + key + ">";
            if (o != std::string::npos && o < c) {
                ++depth;
                at = o + open.size();
            } else {
                if (--depth == 0) return html.substr(begin, c + close.size() - begin);
                at = c + close.size();
            }
        }
    }
    // As the real page does, a guard removes only what it added: a new editor registers before the old one goes.
    std::shared_ptr<void> add_route(std::string name, Route) override {
        routes.push_back(name);
        return std::shared_ptr<void>(nullptr, [this, name](void*) {
            if (auto it = std::find(routes.begin(), routes.end(), name); it != routes.end()) routes.erase(it);
        });
    }
    std::shared_ptr<void> listen(std::function<void(std::string)> receive) override {
        listener = std::move(receive);
        const int mine = ++listeners_;
        return std::shared_ptr<void>(nullptr, [this, mine](void*) {
            if (listeners_ == mine) listener = nullptr;
        });
    }

    const std::string& html() const { return ui.last_html(); }

    // The handler address of the first element with a handler whose opening tag and the text right after it
    // match `pattern`, a regular expression over the markup (`title="Z"[^>]*>\\+ Zoom`).
    std::string address(const std::string& pattern) const {
        const std::regex re(pattern);
        const std::string& h = html();
        for (std::size_t at = h.find('<'); at != std::string::npos; at = h.find('<', at + 1)) {
            const std::size_t close = h.find('>', at);
            if (close == std::string::npos) break;
            const std::string tag = h.substr(at, close - at + 1);
            const std::size_t mark = tag.find(" data-h=\"");
            if (mark == std::string::npos) continue;
            const std::size_t next = h.find('<', close);
            const std::string piece = h.substr(at, (next == std::string::npos ? h.size() : next) - at);
            if (std::regex_search(piece, re)) return tag.substr(mark + 9, 16);
        }
        return {};
    }

    // Sends an event to the element `pattern` finds; false when there is no such element or handler.
    bool act(const std::string& pattern, std::string type, std::string value = {}, bool checked = false) {
        Event e;
        e.type = std::move(type);
        e.value = std::move(value);
        e.checked = checked;
        const std::string a = address(pattern);
        return !a.empty() && ui.dispatch(a, e);
    }
    bool click(const std::string& pattern) { return act(pattern, "click"); }
};

}  // namespace pellumo::ui
