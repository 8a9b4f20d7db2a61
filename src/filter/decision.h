#pragma once

#include <string>

namespace tarnwick {

// The answer to one intercepted packet. Block is 3, not 1: the interception
// component stops a packet for 3 and lets it go on for 0.
enum class Decision : int { Pass = 0, Block = 3 };

// What the classifier says about one packet.
struct Verdict {
    Decision decision = Decision::Pass;
    bool writesRow = false;  // false for the silent passes
    std::string content;     // the row's content column; empty without a row
};

}  // namespace tarnwick
