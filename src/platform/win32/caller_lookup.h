#pragma once

// Which program sent a connection's packets, for the caller column: the
// system's TCP tables give the process id that owns the local end of the
// connection, the process its file name. Asked on the GUI thread, only when
// a log row is written, so each look-up has a small time budget.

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

// The owning process id of the connection in a table of the layout that
// GetExtendedTcpTable gives for TCP_TABLE_OWNER_PID_* (MIB_TCPTABLE_OWNER_PID
// or MIB_TCP6TABLE_OWNER_PID), read within `bytes`; 0 when no row has the
// connection's local and remote addresses and ports. In the IPv6 table an
// IPv4 connection is found under its mapped addresses (::ffff:a.b.c.d), as
// a dual-stack socket holds it.
DWORD ownerInIpv4Table(const std::vector<unsigned char>& bytes, const FlowKey& flow);
DWORD ownerInIpv6Table(const std::vector<unsigned char>& bytes, const FlowKey& flow);

// Where the tables come from: the system's, or a test's.
class TcpTables {
public:
    virtual ~TcpTables() = default;
    // The table of connections of one family (AF_INET or AF_INET6); false
    // when it cannot be read.
    virtual bool read(int addressFamily, std::vector<unsigned char>& bytes) = 0;
};

// GetExtendedTcpTable with TCP_TABLE_OWNER_PID_CONNECTIONS (no listening
// sockets); the buffer is kept from one read to the next.
class SystemTcpTables : public TcpTables {
public:
    bool read(int addressFamily, std::vector<unsigned char>& bytes) override;
};

// The file name of the process's executable ("name.exe"); empty when it
// cannot be read.
std::string processFileName(DWORD pid);

// "name.exe (pid)"; "未知 (pid)" when the owner is found but its file
// cannot be named; "未知" when no owner is found within the budget.
using LookupClock = std::function<std::chrono::steady_clock::time_point()>;
std::string callerTextFor(const FlowKey& flow, TcpTables& tables,
                          const LookupClock& clock = &std::chrono::steady_clock::now);

}  // namespace tarnwick
