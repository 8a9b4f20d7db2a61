#pragma once

// Resource numbers of the Tarnwick programs (tarnwick.rc.in): the icon that
// Explorer shows and that windows may take (LoadIconW(module,
// MAKEINTRESOURCEW(TARNWICK_ICON_ID))).
#define TARNWICK_ICON_ID 1
