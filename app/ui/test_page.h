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

    void evaluate(std::string script) override { scripts.push_back(std::move(script)); }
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
