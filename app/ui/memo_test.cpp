// Memos: subtrees kept from one render to the next, and the page's document that the patches build.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <set>

#include "app/ui/test_page.h"

namespace pellumo::ui {
namespace {

struct Item {
    int id = 0;     // its identity, in its key
    int value = 0;  // what it shows
};

// The handler address of the element whose text is `text`.
std::string address_of(const std::string& html, const std::string& text) {
    std::smatch m;
    if (!std::regex_search(html, m, std::regex("data-h=\"([0-9a-f]+)\"[^>]*>" + text + "<"))) return {};
    return m[1];
}

Event event(std::string type) {
    Event e;
    e.type = std::move(type);
    return e;
}

std::string fresh_html(const Node& tree) {
    HandlerTable scratch;
    return write_html(tree, scratch);
}

TEST(Memo, KeptSubtreesAreNeitherMadeNorSentAgain) {
    TestPage page;
    auto items = page.ui.cell(std::vector<Item>{{1, 10}, {2, 20}, {3, 30}});
    int made = 0, clicked = 0;
    auto tree = [&] {
        Nodes list;
        for (const Item& item : items.get())
            list.push_back(memo("item " + std::to_string(item.id), item.value, [&made, &clicked, item] {
                ++made;
                return li(on_click([&clicked, id = item.id] { clicked = id; }), std::to_string(item.value));
            }));
        return ul(cls("items"), list);
    };
    page.ui.set_root(tree);
    page.ui.render();
    EXPECT_EQ(made, 3);
    EXPECT_EQ(page.scripts.back().find("data-kept"), std::string::npos) << "a first render is sent whole";
    EXPECT_EQ(page.document, fresh_html(tree()));
    made = 0;

    items.update([](auto& v) { v[1].value = 21; });
    page.ui.render();
    EXPECT_EQ(made, 1);
    const std::string& patch = page.scripts.back();
    EXPECT_NE(patch.find(R"(<li data-key=\"item 1\" data-kept></li>)"), std::string::npos) << patch;
    EXPECT_NE(patch.find(R"(<li data-key=\"item 3\" data-kept></li>)"), std::string::npos) << patch;
    EXPECT_NE(patch.find(">21</li>"), std::string::npos) << patch;
    EXPECT_EQ(page.document, page.html());
    EXPECT_EQ(page.document, fresh_html(tree()));
    EXPECT_EQ(page.ui.memos(), 3u);

    // A kept element's handler still answers, and the render after is not sent: nothing changed.
    ASSERT_TRUE(page.ui.dispatch(address_of(page.html(), "30"), event("click")));
    EXPECT_EQ(clicked, 3);
    const std::size_t sent = page.scripts.size();
    page.ui.render();
    EXPECT_EQ(page.scripts.size(), sent);

    // Moved and joined by a new one: only the new one is made; the others are kept where they now stand.
    made = 0;
    items.update([](auto& v) { v = {{4, 40}, {3, 30}, {1, 10}}; });
    page.ui.render();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(page.ui.memos(), 3u) << "the memo no render reached is dropped";
    EXPECT_EQ(page.document, fresh_html(tree()));
    ASSERT_TRUE(page.ui.dispatch(address_of(page.html(), "10"), event("click")));
    EXPECT_EQ(clicked, 1);

    // A page that starts again, or lacked an element a patch kept, gets everything, still without making it.
    for (const std::string how : {"reloaded", "resend"}) {
        made = 0;
        page.document.clear();
        if (how == "reloaded")
            page.ui.page_reloaded();
        else
            EXPECT_TRUE(page.ui.dispatch("", event("resend")));
        page.ui.render();
        EXPECT_EQ(made, 0) << how;
        EXPECT_EQ(page.scripts.back().find("data-kept"), std::string::npos) << how;
        EXPECT_EQ(page.document, fresh_html(tree())) << how;
    }
}

TEST(Memo, AKeyUsedTwiceIsWrittenButNotKept) {
    TestPage page;
    auto n = page.ui.cell(0);
    page.ui.set_root([&] {
        return div(memo("same", 1, [] { return p("a"); }), memo("same", 1, [] { return p("b"); }),
                   span(std::to_string(n.get())));
    });
    page.ui.render();
    n.set(1);
    page.ui.render();
    EXPECT_EQ(page.document, page.html());
    EXPECT_NE(page.html().find(">a</p>"), std::string::npos);
    EXPECT_NE(page.html().find(">b</p>"), std::string::npos);
    EXPECT_EQ(page.scripts.back().find("data-kept"), std::string::npos) << "the page could take one for the other";
}

// The same, when the first of the two stands inside a memo that is kept, so that the write never reaches it.
TEST(Memo, AKeyUsedAgainBesideAKeptMemoThatHoldsItIsNotKept) {
    TestPage page;
    auto again = page.ui.cell(false);
    auto tree = [&] {
        return div(memo("outer", 1, [] { return div(memo("same", 1, [] { return p("a"); })); }),
                   when(again.get(), [] { return memo("same", 1, [] { return p("b"); }); }));
    };
    page.ui.set_root(tree);
    page.ui.render();
    again.set(true);
    page.ui.render();
    EXPECT_EQ(page.document, fresh_html(tree()));
    EXPECT_EQ(page.document, page.html());
    EXPECT_EQ(page.scripts.back().find("data-kept"), std::string::npos) << "the page could take one for the other";
}

// Groups of items, each group and each item a memo, among parts that are not: after every one of many random
// edits the page's document is what a render made afresh, without memos, writes.
TEST(Memo, ThePageHoldsAFreshRenderAfterEveryEdit) {
    TestPage page;
    using Group = std::vector<Item>;
    auto groups = page.ui.cell(std::vector<Group>{});
    auto counter = page.ui.cell(0);
    int next_id = 0;
    int clicked = -1;
    auto tree = [&] {
        Nodes out;
        for (std::size_t g = 0; g < groups.get().size(); ++g) {
            const Group& group = groups.get()[g];
            std::vector<int> values;
            for (const Item& i : group) values.push_back(i.id * 1000 + i.value);
            out.push_back(memo("group " + std::to_string(g), values, [group, &clicked] {
                Nodes items;
                for (const Item& item : group)
                    items.push_back(memo("item " + std::to_string(item.id), item.value, [item, &clicked] {
                        return li(cls(item.value % 2 ? "odd" : "even"),
                                  on_click([&clicked, item] { clicked = item.id * 10 + item.value; }),
                                  span(std::to_string(item.value)));
                    }));
                return ul(items);
            }));
        }
        return div(cls("groups"), p(std::to_string(counter.get())), out);
    };
    page.ui.set_root(tree);
    std::set<std::string> last_addresses;
    std::mt19937 random(11);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    for (int step = 0; step < 300; ++step) {
        switch (pick(6)) {
            case 0: groups.update([&](auto& gs) { gs.insert(gs.begin() + long(pick(gs.size() + 1)), Group{}); }); break;
            case 1:
                groups.update([&](auto& gs) {
                    if (!gs.empty()) gs.erase(gs.begin() + long(pick(gs.size())));
                });
                break;
            case 2:
            case 3:
                groups.update([&](auto& gs) {
                    if (gs.empty()) return;
                    Group& g = gs[pick(gs.size())];
                    g.insert(g.begin() + long(pick(g.size() + 1)), Item{next_id++, int(pick(5))});
                });
                break;
            case 4:
                groups.update([&](auto& gs) {
                    if (gs.empty()) return;
                    Group& g = gs[pick(gs.size())];
                    if (!g.empty()) g[pick(g.size())].value = int(pick(5));
                });
                break;
            case 5:
                // An item moves to another group: its element is kept, in another parent.
                groups.update([&](auto& gs) {
                    if (gs.size() < 2) return;
                    Group& from = gs[pick(gs.size())];
                    Group& to = gs[pick(gs.size())];
                    if (from.empty() || &from == &to) return;
                    const auto at = from.begin() + long(pick(from.size()));
                    to.push_back(*at);
                    from.erase(at);
                });
                break;
        }
        if (pick(4) == 0) counter.set(counter.get() + 1);
        page.ui.render();
        ASSERT_EQ(page.document, fresh_html(tree())) << "step " << step;
        ASSERT_EQ(page.html(), page.document) << "step " << step;

        // Every item's element answers with its own item as it is now, and the element of an item gone answers
        // nothing.
        std::vector<int> items;
        for (const Group& g : groups.get())
            for (const Item& i : g) items.push_back(i.id * 10 + i.value);
        std::set<std::string> addresses;
        std::size_t n = 0;
        static const std::regex handled("data-h=\"([0-9a-f]+)\"");
        for (std::sregex_iterator it(page.document.begin(), page.document.end(), handled), end; it != end; ++it, ++n) {
            ASSERT_LT(n, items.size()) << "step " << step;
            clicked = -1;
            ASSERT_TRUE(page.ui.dispatch((*it)[1].str(), event("click"))) << "step " << step;
            ASSERT_EQ(clicked, items[n]) << "step " << step;
            addresses.insert((*it)[1].str());
        }
        ASSERT_EQ(n, items.size()) << "step " << step;
        for (const std::string& a : last_addresses)
            if (!addresses.contains(a)) {
                ASSERT_FALSE(page.ui.dispatch(a, event("click"))) << "step " << step;
            }
        last_addresses = std::move(addresses);
    }
    EXPECT_GT(page.ui.memos(), 10u);
}

}  // namespace
}  // namespace pellumo::ui
