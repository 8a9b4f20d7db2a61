#pragma once

#include <QFont>

namespace tarnwick {

// The link labels' font: SimSun where it is installed, else another CJK font
// (WenQuanYi Zen Hei and the like), characters 12 pixels high, underlined.
QFont linkFont();

}  // namespace tarnwick
