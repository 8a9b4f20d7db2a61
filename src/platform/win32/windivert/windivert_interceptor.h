#pragma once

// The packet interception component on Windows, over the packet driver
// (WinDivert.dll and WinDivert64.sys beside the program):
//
// - install() checks that the driver files are beside the program and that
//   the filter of the provider file compiles; the driver itself keeps
//   nothing installed between runs, so the filter is read at every start
//   and isInstalled() is true only after install() in this run.
// - start() opens the driver handle with that filter (administrator rights
//   needed). A worker thread receives diverted packets in batches and sends
//   the passed ones back in batches; each request's decision is handed to
//   the GUI thread, one at a time, and the worker waits for it. A blocked
//   packet is dropped and its connection reset toward the sending program.
// - Destroying it lets go of the driver: the packets it still holds go on
//   undecided, and the driver diverts nothing more. A crash closes the
//   handle as well; what the driver held then is lost and sent again by
//   the senders.

#include <functional>
#include <memory>
#include <string>

#include "platform/packet_interceptor.h"

namespace tarnwick {

using GuiPoster = std::function<void(std::function<void()>)>;

struct WinDivertOptions {
    // Runs a function on the GUI thread (the toolkit's postToGuiThread).
    GuiPoster postToGuiThread;
    // Where WinDivert.dll and WinDivert64.sys must be.
    std::string programDirectory;
};

std::unique_ptr<PacketInterceptor> createWinDivertInterceptor(WinDivertOptions options);

// The handles' priorities: the main handle's, and the one of each handle
// that follows a connection, which sees that connection's packets first.
inline constexpr short MainHandlePriority = 7477;
inline constexpr short FollowHandlePriority = 7478;

}  // namespace tarnwick
