// Page-side checks that window tests of either kind (WebDriver or the
// in-process window) share, as JavaScript expressions.
#pragma once

namespace talmira::e2e {

// The preview's panel shown is that of the tab selected: a tab is selected
// at once, its panel comes with the next frame, so a wait for a table after
// a tab is chosen waits for this as well (the other tab's table is there
// until then).
inline constexpr const char* kPanelOfTheChosenTab =
    "(() => { const t = document.querySelector('#main [role=tab][aria-selected=true]');"
    " const p = document.querySelector('#main [role=tabpanel]');"
    " return !!t && !!p && p.getAttribute('aria-labelledby') === t.id; })()";

}  // namespace talmira::e2e
