#include "platform/linux/netfilter/netfilter_interceptor.h"

#include <chrono>
#include <optional>
#include <cstdio>
#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/linux/netfilter/netfilter_queue.h"
#include "platform/linux/netfilter/netfilter_rules.h"
#include "platform/linux/netfilter/socket_owner.h"
#include "platform/packet/packet_headers.h"
#include "platform/packet/quic_gate.h"
#include "platform/packet/request_reassembly.h"

namespace tarnwick {

namespace {

// Packets handled per wake-up before the event loop gets its turn again.
constexpr int PacketsPerWakeUp = 64;

class QueuedConnection : public InterceptedConnection {
public:
    QueuedConnection(const FlowKey& flow, CallerLookup& callers) : flow_(flow), callers_(callers) {}
    std::string callerText() const override { return callers_.find(flow_).text; }

private:
    const FlowKey& flow_;
    CallerLookup& callers_;
};

class QueuedPacketText : public InterceptedPacket {
public:
    explicit QueuedPacketText(std::string_view text) : text_(text) {}
    std::string_view packetText() const override { return text_; }

private:
    std::string_view text_;
};

// A refused QUIC datagram goes back through the rules with the block mark,
// which answers its sender with "port unreachable" at once.
class QueueAnswers : public QuicPacketAnswers {
public:
    explicit QueueAnswers(NetfilterQueue& queue) : queue_(queue) {}
    void accept(PacketId id) override { queue_.verdict(id, QueueVerdict::Accept); }
    void refuse(PacketId id) override { queue_.verdict(id, QueueVerdict::RepeatWithMark, BlockedPacketMark); }
    void drop(PacketId id) override { queue_.verdict(id, QueueVerdict::Drop); }

private:
    NetfilterQueue& queue_;
};

// The toolkit's readable-handle watch, as a loop.
class ToolkitReadableWatch : public ReadableWatch {
public:
    explicit ToolkitReadableWatch(Toolkit& toolkit) : toolkit_(toolkit) {}
    void watchReadable(std::intptr_t handle, std::function<void()> onReadable) override {
        toolkit_.watchReadable(handle, std::move(onReadable));
    }
    void unwatchReadable(std::intptr_t handle) override { toolkit_.unwatchReadable(handle); }

private:
    Toolkit& toolkit_;
};

class NetfilterInterceptor : public PacketInterceptor {
public:
    NetfilterInterceptor(ReadableWatch& loop, std::string programDirectory,
                         std::unique_ptr<ReadableWatch> ownedLoop = nullptr)
        : ownedLoop_(std::move(ownedLoop)), toolkit_(loop), programDirectory_(std::move(programDirectory)) {}

    ~NetfilterInterceptor() override {
        if (queue_.isOpen()) {
            toolkit_.unwatchReadable(queue_.fd());
            toolkit_.unwatchReadable(timerFd_);
            quic_.closeAll();
            queue_.close();
        }
        if (timerFd_ >= 0) ::close(timerFd_);
    }

    bool isInstalled() override { return rules_.isInstalled(); }

    bool install(const std::string& providerFilePath) override { return rules_.install(providerFilePath); }

    bool start(PacketEventHandler onPacket) override {
        if (queue_.isOpen() || !onPacket) return false;
        std::string reason;
        if (!queue_.open(InterceptionQueueNumber, QueueCopyBytes, &reason)) {
            std::fprintf(stderr, "tarnwick: interception cannot start: %s\n", reason.c_str());
            return false;
        }
        // Wakes the reader when a QUIC hello it holds runs out of time.
        timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (timerFd_ < 0) {
            queue_.close();
            return false;
        }
        // Sockets made from now on are named by the kernel's record.
        callers_.emplace(SocketCreators::load());
        std::fprintf(stderr, "tarnwick: %s\n", callers_->description().c_str());
        handler_ = std::move(onPacket);
        toolkit_.watchReadable(queue_.fd(), [this] { onQueueReadable(); });
        toolkit_.watchReadable(timerFd_, [this] { onTimer(); });
        return true;
    }

private:
    void onQueueReadable() {
        if (reading_) return;  // a nested event loop inside a handler: read on return
        reading_ = true;
        queue_.readPending([this](const QueuedPacket& packet) { onPacket(packet); }, PacketsPerWakeUp);
        reading_ = false;
        armTimer();
    }

    void onPacket(const QueuedPacket& packet) {
        // Rules an older version installed send a judged packet round again:
        // it was answered once.
        if (packet.mark == JudgedPacketMark) {
            queue_.verdict(packet.id, QueueVerdict::Accept);
            return;
        }
        std::optional<TcpSegment> segment = parseTcpSegment(packet.bytes, packet.length);
        if (!segment) {
            // The rules queue UDP only where a QUIC connection may begin.
            if (std::optional<UdpDatagram> datagram = parseUdpDatagram(packet.bytes, packet.length))
                quic_.offer(datagram->flow, datagram->payload, packet.id, std::chrono::steady_clock::now(),
                            [this](const FlowKey& flow, std::string_view text) { return raise(flow, text); });
            else
                queue_.verdict(packet.id, QueueVerdict::Accept);
            return;
        }
        SteadyTime now = std::chrono::steady_clock::now();
        ReassemblyOutcome outcome = reassembler_.offer(*segment, now);
        switch (outcome.kind) {
            case ReassemblyOutcome::Kind::Unfinished:
                // On at once; the rules go on queueing the connection's pieces.
                queue_.verdict(packet.id, QueueVerdict::Accept);
                return;
            case ReassemblyOutcome::Kind::Pass:
                finish(packet.id, Decision::Pass, true);
                return;
            case ReassemblyOutcome::Kind::Judge: {
                // A whole head in one packet is the only request whose
                // connection the rules did not mark unfinished.
                bool marked = !(outcome.request == RequestKind::Head && outcome.wholeInOneSegment);
                Decision decision = raise(segment->flow, outcome.text);
                if (decision == Decision::Block) reassembler_.stopped(*segment, now);
                finish(packet.id, decision, marked);
                return;
            }
            case ReassemblyOutcome::Kind::Stop:
                // Sent again before the reset reached the sender.
                queue_.verdict(packet.id, QueueVerdict::Drop);
                return;
        }
    }

    Decision raise(const FlowKey& flow, std::string_view text) {
        QueuedConnection connection(flow, *callers_);
        QueuedPacketText packet(text);
        return handler_(connection, packet);
    }

    // A blocked packet goes back through the rules with the block mark, which
    // resets its connection at once. A passed packet of a connection marked
    // unfinished goes back with the judged mark, which clears that mark, so
    // that the connection's later packets stay in the kernel.
    void finish(std::uint32_t id, Decision decision, bool connectionMarked) {
        if (decision == Decision::Block)
            queue_.verdict(id, QueueVerdict::RepeatWithMark, BlockedPacketMark);
        else if (connectionMarked)
            queue_.verdict(id, QueueVerdict::RepeatWithMark, JudgedPacketMark);
        else
            queue_.verdict(id, QueueVerdict::Accept);
    }

    void onTimer() {
        std::uint64_t expirations = 0;
        while (::read(timerFd_, &expirations, sizeof expirations) > 0) {
        }
        timerArmed_ = false;
        quic_.expire(std::chrono::steady_clock::now());
        armTimer();
    }

    // Deadlines only grow, so a timer set for the oldest hello held is never
    // late; when that hello completes first, the timer finds nothing.
    void armTimer() {
        if (timerArmed_) return;
        std::optional<QuicGate::Time> deadline = quic_.nextDeadline();
        if (!deadline) return;
        auto sinceEpoch = deadline->time_since_epoch();
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
        itimerspec expiry{};
        expiry.it_value.tv_sec = seconds.count();
        expiry.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count();
        if (expiry.it_value.tv_sec == 0 && expiry.it_value.tv_nsec == 0) expiry.it_value.tv_nsec = 1;
        timerArmed_ = ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &expiry, nullptr) == 0;
    }

    std::unique_ptr<ReadableWatch> ownedLoop_;
    ReadableWatch& toolkit_;
    std::string programDirectory_;
    NetfilterRules rules_;
    NetfilterQueue queue_;
    RequestReassembler reassembler_;
    QueueAnswers quicAnswers_{queue_};
    QuicGate quic_{createQuicCrypto(), quicAnswers_};
    std::optional<CallerLookup> callers_;
    PacketEventHandler handler_;
    int timerFd_ = -1;
    bool timerArmed_ = false;
    bool reading_ = false;
};

}  // namespace

std::unique_ptr<PacketInterceptor> createNetfilterInterceptor(Toolkit& toolkit,
                                                              const std::string& programDirectory) {
    auto loop = std::make_unique<ToolkitReadableWatch>(toolkit);
    ReadableWatch& watch = *loop;
    return std::make_unique<NetfilterInterceptor>(watch, programDirectory, std::move(loop));
}

std::unique_ptr<PacketInterceptor> createNetfilterInterceptor(ReadableWatch& loop,
                                                              const std::string& programDirectory) {
    return std::make_unique<NetfilterInterceptor>(loop, programDirectory);
}

bool uninstallNetfilterRules() { return NetfilterRules().uninstall(); }

}  // namespace tarnwick
