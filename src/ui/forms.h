#pragma once

#include <string>

#include "platform/toolkit.h"

namespace tarnwick {

inline constexpr std::uint32_t Red = 0xFF0000;
inline constexpr std::uint32_t Blue = 0x0000FF;

// The main window's form; the caption ends with the maker's host.
FormSpec mainWindowForm(const std::string& makerSite);

// The rules window's form.
FormSpec rulesWindowForm();

}  // namespace tarnwick
