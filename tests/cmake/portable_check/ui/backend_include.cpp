#include "platform/win32/win32_text.h"
