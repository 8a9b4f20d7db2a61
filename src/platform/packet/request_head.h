#pragma once

// Reading where a plain HTTP request head begins and ends in the first bytes
// of a request. Pure: no state, no input or output.

#include <cstddef>
#include <string_view>

namespace tarnwick {

enum class RequestHeadStatus {
    NotRequestHead,  // the bytes cannot begin a request line
    Incomplete,      // a request head has begun; its blank line is still to come
    Complete,        // the head and the blank line that ends it are there
};

struct RequestHeadInfo {
    RequestHeadStatus status = RequestHeadStatus::NotRequestHead;
    // Complete: the head's length, its closing blank line included.
    std::size_t length = 0;
};

// The longest method read: "PROPPATCH", "VERSION-CONTROL" and the like fit.
inline constexpr std::size_t MaxMethodBytes = 24;

// `stream` holds a connection's bytes from where a request may begin. A
// request line begins with a method of capital letters (at least three,
// then also '-' and '_'), a blank, and a target without control bytes; it
// ends in CR LF. The head ends at the first blank line (CR LF CR LF).
RequestHeadInfo parseRequestHead(std::string_view stream);

}  // namespace tarnwick
