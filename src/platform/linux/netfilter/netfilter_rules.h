#pragma once

// The network service: Tarnwick's own iptables and ip6tables chain, hooked
// into OUTPUT, that sends the packets that can matter to the queue. Loaded
// from the provider file; kept apart from the queue reader.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

inline constexpr const char* InterceptionChain = "TARNWICK";
inline constexpr std::uint16_t InterceptionQueueNumber = 7477;
// Packet mark of a blocked packet handed back to the rules, which reset its
// connection.
inline constexpr std::uint32_t BlockedPacketMark = 0x7478;
// Packet mark of a passed packet handed back to the rules, which then stop
// sending the connection's later pieces to the queue.
inline constexpr std::uint32_t JudgedPacketMark = 0x747a;
// The copied bytes of a queued packet, from its IP header on: the rules
// look for the end of a request head in as many.
inline constexpr std::uint32_t QueueCopyBytes = 16384;

// The two rule sets of a provider file. The lines after "#@ipv4" up to the
// next marker are the IPv4 rules, those after "#@ipv6" the IPv6 rules.
struct ProviderRules {
    std::string ipv4;
    std::string ipv6;
};
ProviderRules splitProviderRules(std::string_view fileText);

// The rules text without the lines that hook the chain into OUTPUT, for
// loading again while the hook is already in place.
std::string withoutHook(std::string_view rulesText);

class NetfilterRules {
public:
    // True when OUTPUT jumps to the chain and the chain holds the rules of
    // this version, for IPv4 and IPv6. Rules an older version left are not
    // installed: loading the provider file replaces them.
    bool isInstalled();
    // Loads the provider file's rules for both families (added to what is
    // there; a hook already in place is not added again). False when the
    // file is missing, holds no rules for a family, or a tool fails.
    bool install(const std::string& providerFilePath);
    // Unhooks and deletes the chain of both families. True when nothing of
    // it is left.
    bool uninstall();
};

}  // namespace tarnwick
