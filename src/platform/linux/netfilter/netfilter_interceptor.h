#pragma once

// The packet interception component on Linux: iptables rules send the
// outgoing packets that can matter to a netfilter queue, which the event
// loop's thread reads (the GUI thread's, through the toolkit's readable-handle
// watch, or the service's loop).

#include <memory>
#include <string>

#include "platform/packet_interceptor.h"
#include "platform/readable_watch.h"
#include "platform/toolkit.h"

namespace tarnwick {

std::unique_ptr<PacketInterceptor> createNetfilterInterceptor(Toolkit& toolkit,
                                                              const std::string& programDirectory);
// The same on a loop without a window toolkit; `loop` outlives the component.
std::unique_ptr<PacketInterceptor> createNetfilterInterceptor(ReadableWatch& loop,
                                                              const std::string& programDirectory);

// Removes the rules, for users who remove the program. True when nothing of
// them is left.
bool uninstallNetfilterRules();

}  // namespace tarnwick
