#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace tarnwick {

// A modal box with a prompt, one line of text and OK and Cancel, made from a
// dialog template in memory. On OK `text` receives what the line holds and
// the result is true; on Cancel (or Esc, or the close button) `text` keeps
// its value.
bool runInputBox(HWND owner, const std::string& prompt, const std::string& title, std::string& text, int promptId,
                 int editId);

}  // namespace tarnwick
