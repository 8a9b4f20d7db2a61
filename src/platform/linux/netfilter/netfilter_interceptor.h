#pragma once

// The packet interception component on Linux: iptables rules send the
// outgoing packets that can matter to a netfilter queue, which the GUI
// thread reads through the toolkit's readable-handle watch.

#include <memory>
#include <string>

#include "platform/packet_interceptor.h"
#include "platform/toolkit.h"

namespace tarnwick {

std::unique_ptr<PacketInterceptor> createNetfilterInterceptor(Toolkit& toolkit,
                                                              const std::string& programDirectory);

// Removes the rules, for users who remove the program. True when nothing of
// them is left.
bool uninstallNetfilterRules();

}  // namespace tarnwick
