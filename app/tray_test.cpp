#include "app/tray.h"

#include <gtest/gtest.h>

namespace pellumo {
namespace {

// The calls a tray host makes on the menu as it shows it, each in the forms hosts use.
TEST(TrayMenu, TheHostsWordsForOpeningTheMenu) {
    struct Case {
        const char* method;
        const char* body;  // the parameters, in GVariant text
        bool opens;
    } cases[] = {
        {"AboutToShow", "(0,)", true},
        {"AboutToShow", "(3,)", false},  // a submenu
        {"AboutToShowGroup", "([5, 0],)", true},
        {"AboutToShowGroup", "([5, 6],)", false},
        {"AboutToShowGroup", "(@ai [],)", false},
        {"Event", "(0, 'opened', <0>, uint32 0)", true},
        {"Event", "(0, 'closed', <0>, uint32 0)", false},
        {"Event", "(1, 'clicked', <0>, uint32 0)", false},
        {"EventGroup", "([(1, 'hovered', <0>, uint32 0), (0, 'opened', <''>, uint32 7)],)", true},
        {"EventGroup", "([(1, 'clicked', <0>, uint32 0)],)", false},
        {"GetLayout", "(0, -1, @as [])", false},
        {"AboutToShow", "('0',)", false},  // not the method's parameters
    };
    for (const auto& c : cases) {
        GVariant* body = g_variant_ref_sink(g_variant_parse(nullptr, c.body, nullptr, nullptr, nullptr));
        ASSERT_TRUE(body) << c.body;
        EXPECT_EQ(opens_tray_menu(c.method, body), c.opens) << c.method << " " << c.body;
        g_variant_unref(body);
    }
    EXPECT_FALSE(opens_tray_menu("AboutToShow", nullptr));
}

}  // namespace
}  // namespace pellumo
