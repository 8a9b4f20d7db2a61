#pragma once

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/linux/netfilter/run_program.h"

namespace tarnwick {

// Moves the whole test process into a network namespace of its own with loopback up, once.
// Empty when that worked; otherwise why it cannot (not root, no namespaces, no loopback).
inline std::string enterOwnNamespace() {
    static std::string reason = [] {
        if (::geteuid() != 0) return std::string("needs root");
        if (::unshare(CLONE_NEWNET) != 0) return std::string("no network namespaces: ") + std::strerror(errno);
        if (runProgram(findSystemTool("ip"), {"link", "set", "lo", "up"}) != 0)
            return std::string("cannot bring loopback up");
        return std::string();
    }();
    return reason;
}

}  // namespace tarnwick
