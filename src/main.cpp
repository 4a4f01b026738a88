// The program's entry. The WebDriver build defines TALMIRA_ALLOW_AUTOMATION=1.
#include "core/assets.h"
#include "app/lib.h"

#ifndef TALMIRA_ALLOW_AUTOMATION
#define TALMIRA_ALLOW_AUTOMATION 0
#endif

int main() { talmira::run(talmira::embedded_assets(), TALMIRA_ALLOW_AUTOMATION != 0); }
