// A portable file: the interfaces and the standard library only.
#include <string>
#include "platform/toolkit.h"
#include "filter/decision.h"
