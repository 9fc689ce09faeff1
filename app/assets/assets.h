#pragma once
// Files compiled into the program (see app/assets/embed.cmake). Each view is followed by a NUL byte.
#include <string_view>

namespace pellumo::assets {

extern const std::string_view style_css;    // the page's style sheet
extern const std::string_view preview_js;   // the preview script
extern const std::string_view page_js;      // the page's side of the UI layer
extern const std::string_view morphdom_js;  // the DOM patcher it uses
extern const std::string_view icon_png;     // the application icon

}  // namespace pellumo::assets
