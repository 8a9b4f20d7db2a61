#pragma once

// Which program sent a packet, for the caller column: the system's socket
// tables give the process id that owns the packet's local end (a TCP
// connection's by both ends, a UDP socket's by its local address and port,
// as DNS questions and QUIC use them), the process its file name. Asked on
// the GUI thread, only when a log row is written, so each look-up has a
// small time budget.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/packet/packet_headers.h"

namespace tarnwick {

// What one row's look-up may take; a step that would begin after it is not
// taken, and the caller is then unknown.
inline constexpr std::chrono::microseconds CallerLookupBudget{1000};

// The owning process id of the TCP connection in a table of the layout that
// GetExtendedTcpTable gives for TCP_TABLE_OWNER_PID_* (MIB_TCPTABLE_OWNER_PID
// or MIB_TCP6TABLE_OWNER_PID), read within `bytes`; 0 when no row has the
// connection's local and remote addresses and ports. In the IPv6 table an
// IPv4 connection is found under its mapped addresses (::ffff:a.b.c.d), as
// a dual-stack socket holds it.
DWORD ownerInTcpIpv4Table(const std::vector<unsigned char>& bytes, const FlowKey& flow);
DWORD ownerInTcpIpv6Table(const std::vector<unsigned char>& bytes, const FlowKey& flow);

// The owning process id of the UDP socket that sends from the flow's local
// end, in a table of the layout that GetExtendedUdpTable gives for
// UDP_TABLE_OWNER_PID (MIB_UDPTABLE_OWNER_PID or MIB_UDP6TABLE_OWNER_PID),
// read within `bytes`; 0 when none. A UDP row has no remote end: the row of
// the local port bound to the local address wins over one bound to every
// address (0.0.0.0, ::). In the IPv6 table an IPv4 datagram is found under
// its mapped address or a dual-stack socket's ::.
DWORD ownerInUdpIpv4Table(const std::vector<unsigned char>& bytes, const FlowKey& flow);
DWORD ownerInUdpIpv6Table(const std::vector<unsigned char>& bytes, const FlowKey& flow);

// Where the tables come from: the system's, or a test's.
class SocketTables {
public:
    virtual ~SocketTables() = default;
    // The table of sockets of one protocol (FlowKey::Tcp or FlowKey::Udp)
    // and family (AF_INET or AF_INET6); false when it cannot be read.
    virtual bool read(std::uint8_t protocol, int addressFamily, std::vector<unsigned char>& bytes) = 0;
};

// GetExtendedTcpTable with TCP_TABLE_OWNER_PID_CONNECTIONS (no listening
// sockets), GetExtendedUdpTable with UDP_TABLE_OWNER_PID; the buffer is kept
// from one read to the next.
class SystemSocketTables : public SocketTables {
public:
    bool read(std::uint8_t protocol, int addressFamily, std::vector<unsigned char>& bytes) override;
};

// The file name of the process's executable ("name.exe"); empty when it
// cannot be read.
std::string processFileName(DWORD pid);

// "name.exe (pid)"; "未知 (pid)" when the owner is found but its file
// cannot be named; "未知" when no owner is found within the budget. Only
// the tables of the flow's own protocol are asked: a TCP connection and a
// UDP socket may hold the same port in different programs.
using LookupClock = std::function<std::chrono::steady_clock::time_point()>;
std::string callerTextFor(const FlowKey& flow, SocketTables& tables,
                          const LookupClock& clock = &std::chrono::steady_clock::now);

}  // namespace tarnwick
