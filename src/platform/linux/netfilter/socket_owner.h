#pragma once

// Which program owns the socket of a connection: the kernel's socket
// diagnostics give the socket's inode, the descriptors under /proc give the
// process. Slow next to the packet path; asked only when a log row is
// written.

#include <string>
#include <sys/types.h>

#include "platform/packet/packet_headers.h"

namespace tarnwick {

struct SocketOwner {
    pid_t pid = 0;      // 0 when not found
    std::string name;   // the executable's file name
};

// The inode of the TCP socket with these addresses in this network
// namespace, or 0.
unsigned long socketInode(const FlowKey& flow);

// The first process holding a descriptor of the socket, or pid 0.
SocketOwner socketOwner(unsigned long inode);

// "name (pid)", or "未知" when the owner cannot be found.
std::string callerTextFor(const FlowKey& flow);

}  // namespace tarnwick
