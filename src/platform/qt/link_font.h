#pragma once

#include <QFont>

namespace tarnwick {

// The link labels' font: SimSun where it is installed, else another CJK font
// (WenQuanYi Zen Hei and the like), characters 12 pixels high, underlined.
// A stand-in font whose lines are taller than SimSun's is taken at the
// largest smaller size at which its glyphs and underline fit a label
// `labelHeight` pixels high (11 pixels for WenQuanYi Zen Hei in 14).
QFont linkFont(int labelHeight);

}  // namespace tarnwick
