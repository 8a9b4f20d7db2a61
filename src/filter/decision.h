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
    // The row's content column (rowContent: control characters escaped, at
    // most MaxRowContentBytes bytes); empty without a row.
    std::string content;
    // With a row: the host as the rules judged it (lowercased, without port
    // and trailing dot), whichever rule decided, and whether that rule went
    // by the request's path (an ad file pattern) rather than by the host.
    std::string host;
    bool byPath = false;
};

}  // namespace tarnwick
