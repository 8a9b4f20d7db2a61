#pragma once

// The reader of the netfilter queue: binds the queue, reads queued packets
// without blocking and sends their verdicts. Knows nothing of rules or
// classification.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct mnl_socket;

namespace tarnwick {

// One packet read from the queue.
struct QueuedPacket {
    std::uint32_t id = 0;
    std::string_view bytes;       // the copied bytes, from the IP header on
    std::size_t length = 0;       // the packet's whole length (more than bytes.size() when cut short)
    std::uint32_t mark = 0;       // the packet's mark
};

enum class QueueVerdict {
    Accept,
    Drop,
    // Sends the packet through the rules again carrying a mark.
    RepeatWithMark,
};

class NetfilterQueue {
public:
    NetfilterQueue() = default;
    ~NetfilterQueue();
    NetfilterQueue(const NetfilterQueue&) = delete;
    NetfilterQueue& operator=(const NetfilterQueue&) = delete;

    // Binds the queue, copying the first `copyBytes` bytes of each packet,
    // fail-open (packets the queue has no room for are accepted). False,
    // with a reason, when the queue cannot be bound: no CAP_NET_ADMIN, or
    // another process holds it.
    bool open(std::uint16_t queueNumber, std::uint32_t copyBytes, std::string* reason = nullptr);
    bool isOpen() const { return socket_ != nullptr; }
    int fd() const;

    using PacketCallback = std::function<void(const QueuedPacket& packet)>;
    // Reads the queued packets waiting on the socket, at most about
    // `maxPackets`, without blocking. The verdicts given from inside the
    // callback are sent together, in order, when the packets read are done.
    // The number of packets handed to the callback.
    int readPending(const PacketCallback& onPacket, int maxPackets);

    bool verdict(std::uint32_t id, QueueVerdict verdict, std::uint32_t mark = 0);

    // Unbinds the queue; later packets pass the kernel's bypass.
    void close();

private:
    bool sendConfig(std::uint8_t command, bool withParameters, std::string* reason);
    std::size_t slotBytes() const;
    bool flushVerdicts();

    mnl_socket* socket_ = nullptr;
    std::uint32_t portId_ = 0;
    std::uint16_t queueNumber_ = 0;
    std::uint32_t copyBytes_ = 0;
    std::uint32_t sequence_ = 1;
    std::vector<char> buffer_;     // receive slots, one packet message each
    std::vector<char> verdicts_;   // verdict messages waiting to be sent
    bool batching_ = false;
};

}  // namespace tarnwick
