#include "platform/win32/windivert/connection_filter.h"

#include <cstdio>

namespace tarnwick {

namespace {

std::string addressText(const FlowKey& flow, const std::array<std::uint8_t, 16>& address) {
    char text[48];
    if (flow.family == 4) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
    } else {
        // All eight groups, none left out.
        std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x:%x:%x", (address[0] << 8) | address[1],
                      (address[2] << 8) | address[3], (address[4] << 8) | address[5], (address[6] << 8) | address[7],
                      (address[8] << 8) | address[9], (address[10] << 8) | address[11],
                      (address[12] << 8) | address[13], (address[14] << 8) | address[15]);
    }
    return text;
}

}  // namespace

std::string connectionFilter(const FlowKey& flow) {
    const std::string ip = flow.family == 4 ? "ip" : "ipv6";
    return "outbound and tcp and tcp.PayloadLength > 0 and " + ip + ".SrcAddr == " + addressText(flow, flow.local) +
           " and " + ip + ".DstAddr == " + addressText(flow, flow.remote) +
           " and tcp.SrcPort == " + std::to_string(flow.localPort) +
           " and tcp.DstPort == " + std::to_string(flow.remotePort);
}

}  // namespace tarnwick
