/*
 * Renders the editor's list of keys as a dialog. Each row of a fixed table becomes a list item:
 * its key names, split at spaces into one key cap each, and then the text saying what they do. A
 * hint about dragging zooms follows the list, then a Close button that sets the shared `shown`
 * cell to false.
 */
#include "app/editor/panels.h"

namespace pellumo {

using namespace ui;

namespace {

// One row of the list: `keys` holds one or more key names separated by single spaces, and `does`
// is the text shown beside them.
struct KeyRow {
    const char* keys;
    const char* does;
};

// The keys of the editor, as its keyboard handling and the preview's own handle them.
constexpr KeyRow kRows[] = {
    {"Space", "Play or pause"},
    {"← →", "Back or on one second (with Shift, five)"},
    {", .", "Back or on one frame"},
    {"Home End", "Go to the start or the end"},
    {"Z", "Add a zoom at the playhead"},
    {"S", "Split at the playhead"},
    {"Delete", "Remove the selected stretch, or the selected zoom"},
    {"Escape", "Close this list, or leave the selected stretch or zoom"},
    {"Ctrl+Z", "Undo"},
    {"Ctrl+Shift+Z", "Redo"},
    {"?", "Show or hide this list"},
};

// Splits `keys` at each space into one kbd element per piece, inside a span of class "caps". For
// example, "Home End" gives two caps, while "Ctrl+Shift+Z" gives one.
Node key_caps(std::string_view keys) {
    Nodes caps;
    std::size_t at = 0;
    while (at < keys.size()) {
        const std::size_t gap = keys.find(' ', at);
        const std::size_t end = gap == std::string_view::npos ? keys.size() : gap;
        caps.push_back(kbd(std::string(keys.substr(at, end - at))));
        // Steps past the space just found. After the last piece `end` is the size, so `at` becomes
        // size + 1 and the loop stops without adding an empty cap.
        at = end + 1;
    }
    return span(cls("caps"), std::move(caps));
}

}  // namespace

Node keys_overlay(const Cell<bool>& shown) {
    Nodes rows;
    // Rows keep the table's order.
    for (const auto& row : kRows) rows.push_back(li(key_caps(row.keys), span(row.does)));
    return div(cls("keys"), attr("role", "dialog"), attr("aria-label", "Keys"), h2("Keys"), ul(std::move(rows)),
               p(cls("hint"),
                 "Drag a zoom on the timeline to move it, or its edges to change its length. With a zoom selected, "
                 "click the picture to set its focus."),
               div(cls("buttons"), button(on_click([shown] { shown.set(false); }), "Close")));
}

}  // namespace pellumo
