// Page-side checks that window tests of either kind (WebDriver or the
// in-process window) share, as JavaScript expressions.
#pragma once

namespace talmira::e2e {

// The preview shows the panel of the tab selected, and it alone. A wait for
// a table after a tab is chosen waits for this as well, so that it never
// reads the table of the tab left.
inline constexpr const char* kPanelOfTheChosenTab =
    "(() => { const t = document.querySelector('#main [role=tab][aria-selected=true]');"
    " const p = document.querySelectorAll('#main [role=tabpanel]');"
    " return !!t && p.length === 1 && p[0].getAttribute('aria-labelledby') === t.id; })()";

}  // namespace talmira::e2e
