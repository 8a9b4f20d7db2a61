#include "platform/win32/caller_lookup.h"

#include <cstring>

#include "platform/win32/win32_handles.h"
#include "platform/win32/win32_text.h"

namespace tarnwick {

namespace {

// Ports are held in network byte order in the low 16 bits of a DWORD.
bool samePort(DWORD tablePort, std::uint16_t port) {
    return ntohs(static_cast<u_short>(tablePort & 0xffff)) == port;
}

bool sameAddress4(DWORD tableAddress, const std::array<std::uint8_t, 16>& address) {
    return std::memcmp(&tableAddress, address.data(), 4) == 0;  // both in network byte order
}

bool unspecified4(DWORD tableAddress) { return tableAddress == 0; }

bool unspecified6(const UCHAR* address) {
    static constexpr std::array<std::uint8_t, 16> Any{};
    return std::memcmp(address, Any.data(), 16) == 0;
}

std::array<std::uint8_t, 16> mapped(const std::array<std::uint8_t, 16>& v4) {
    std::array<std::uint8_t, 16> out{};
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, v4.data(), 4);
    return out;
}

// Whether a whole table with `rows` rows of `rowBytes` fits in the bytes.
bool fits(const std::vector<unsigned char>& bytes, std::size_t headerBytes, std::size_t rowBytes, DWORD rows) {
    return bytes.size() >= headerBytes && rows <= (bytes.size() - headerBytes) / rowBytes;
}

}  // namespace

DWORD ownerInTcpIpv4Table(const std::vector<unsigned char>& bytes, const FlowKey& flow) {
    if (flow.family != 4 || bytes.size() < sizeof(DWORD)) return 0;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(bytes.data());
    if (!fits(bytes, offsetof(MIB_TCPTABLE_OWNER_PID, table), sizeof(MIB_TCPROW_OWNER_PID), table->dwNumEntries))
        return 0;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (samePort(row.dwLocalPort, flow.localPort) && samePort(row.dwRemotePort, flow.remotePort) &&
            sameAddress4(row.dwLocalAddr, flow.local) && sameAddress4(row.dwRemoteAddr, flow.remote))
            return row.dwOwningPid;
    }
    return 0;
}

DWORD ownerInTcpIpv6Table(const std::vector<unsigned char>& bytes, const FlowKey& flow) {
    if (bytes.size() < sizeof(DWORD)) return 0;
    const std::array<std::uint8_t, 16> local = flow.family == 4 ? mapped(flow.local) : flow.local;
    const std::array<std::uint8_t, 16> remote = flow.family == 4 ? mapped(flow.remote) : flow.remote;
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(bytes.data());
    if (!fits(bytes, offsetof(MIB_TCP6TABLE_OWNER_PID, table), sizeof(MIB_TCP6ROW_OWNER_PID), table->dwNumEntries))
        return 0;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
        if (samePort(row.dwLocalPort, flow.localPort) && samePort(row.dwRemotePort, flow.remotePort) &&
            std::memcmp(row.ucLocalAddr, local.data(), 16) == 0 &&
            std::memcmp(row.ucRemoteAddr, remote.data(), 16) == 0)
            return row.dwOwningPid;
    }
    return 0;
}

DWORD ownerInUdpIpv4Table(const std::vector<unsigned char>& bytes, const FlowKey& flow) {
    if (flow.family != 4 || bytes.size() < sizeof(DWORD)) return 0;
    const auto* table = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(bytes.data());
    if (!fits(bytes, offsetof(MIB_UDPTABLE_OWNER_PID, table), sizeof(MIB_UDPROW_OWNER_PID), table->dwNumEntries))
        return 0;
    DWORD anyAddress = 0;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_UDPROW_OWNER_PID& row = table->table[i];
        if (!samePort(row.dwLocalPort, flow.localPort)) continue;
        if (sameAddress4(row.dwLocalAddr, flow.local)) return row.dwOwningPid;
        if (unspecified4(row.dwLocalAddr) && anyAddress == 0) anyAddress = row.dwOwningPid;
    }
    return anyAddress;
}

DWORD ownerInUdpIpv6Table(const std::vector<unsigned char>& bytes, const FlowKey& flow) {
    if (bytes.size() < sizeof(DWORD)) return 0;
    const std::array<std::uint8_t, 16> local = flow.family == 4 ? mapped(flow.local) : flow.local;
    const auto* table = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(bytes.data());
    if (!fits(bytes, offsetof(MIB_UDP6TABLE_OWNER_PID, table), sizeof(MIB_UDP6ROW_OWNER_PID), table->dwNumEntries))
        return 0;
    DWORD anyAddress = 0;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_UDP6ROW_OWNER_PID& row = table->table[i];
        if (!samePort(row.dwLocalPort, flow.localPort)) continue;
        if (std::memcmp(row.ucLocalAddr, local.data(), 16) == 0) return row.dwOwningPid;
        if (unspecified6(row.ucLocalAddr) && anyAddress == 0) anyAddress = row.dwOwningPid;
    }
    return anyAddress;
}

bool SystemSocketTables::read(std::uint8_t protocol, int addressFamily, std::vector<unsigned char>& bytes) {
    if (protocol != FlowKey::Tcp && protocol != FlowKey::Udp) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (bytes.size() < 4096) bytes.resize(4096);
        DWORD size = static_cast<DWORD>(bytes.size());
        const DWORD status =
            protocol == FlowKey::Tcp
                ? GetExtendedTcpTable(bytes.data(), &size, FALSE, static_cast<ULONG>(addressFamily),
                                      TCP_TABLE_OWNER_PID_CONNECTIONS, 0)
                : GetExtendedUdpTable(bytes.data(), &size, FALSE, static_cast<ULONG>(addressFamily),
                                      UDP_TABLE_OWNER_PID, 0);
        if (status == NO_ERROR) return true;
        if (status != ERROR_INSUFFICIENT_BUFFER) return false;
        bytes.resize(size + size / 4);  // room for sockets made meanwhile
    }
    return false;
}

std::string processFileName(DWORD pid) {
    const UniqueKernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return {};
    wchar_t path[32768];
    DWORD length = static_cast<DWORD>(std::size(path));
    const BOOL read = QueryFullProcessImageNameW(process.get(), 0, path, &length);
    if (!read) return {};
    std::wstring_view whole(path, length);
    const std::size_t slash = whole.find_last_of(L"\\/");
    return narrow(slash == std::wstring_view::npos ? whole : whole.substr(slash + 1));
}

std::string callerTextFor(const FlowKey& flow, SocketTables& tables, const LookupClock& clock) {
    const auto deadline = clock() + CallerLookupBudget;
    static thread_local std::vector<unsigned char> buffer;
    const bool tcp = flow.protocol == FlowKey::Tcp;
    if (!tcp && flow.protocol != FlowKey::Udp) return "未知";
    DWORD pid = 0;
    if (flow.family == 4 && tables.read(flow.protocol, AF_INET, buffer))
        pid = tcp ? ownerInTcpIpv4Table(buffer, flow) : ownerInUdpIpv4Table(buffer, flow);
    // A dual-stack socket's IPv4 traffic, or IPv6 traffic.
    if (pid == 0 && clock() < deadline && tables.read(flow.protocol, AF_INET6, buffer))
        pid = tcp ? ownerInTcpIpv6Table(buffer, flow) : ownerInUdpIpv6Table(buffer, flow);
    if (pid == 0 || clock() >= deadline) return "未知";
    const std::string name = processFileName(pid);
    return (name.empty() ? "未知" : name) + " (" + std::to_string(pid) + ")";
}

}  // namespace tarnwick
