#include "platform/linux/netfilter/netfilter_interceptor.h"

#include <cstdio>
#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/packet/client_hello.h"
#include "platform/packet/client_hello_reassembly.h"
#include "platform/linux/netfilter/netfilter_queue.h"
#include "platform/linux/netfilter/netfilter_rules.h"
#include "platform/packet/packet_headers.h"
#include "platform/linux/netfilter/socket_owner.h"

namespace tarnwick {

namespace {

// Packets handled per wake-up before the event loop gets its turn again.
constexpr int PacketsPerWakeUp = 64;

class QueuedConnection : public InterceptedConnection {
public:
    explicit QueuedConnection(const FlowKey& flow) : flow_(flow) {}
    std::string callerText() const override { return callerTextFor(flow_); }

private:
    const FlowKey& flow_;
};

class QueuedPacketText : public InterceptedPacket {
public:
    explicit QueuedPacketText(std::string_view text) : text_(text) {}
    std::string_view packetText() const override { return text_; }

private:
    std::string_view text_;
};

class NetfilterInterceptor : public PacketInterceptor {
public:
    NetfilterInterceptor(Toolkit& toolkit, std::string programDirectory)
        : toolkit_(toolkit), programDirectory_(std::move(programDirectory)) {}

    ~NetfilterInterceptor() override {
        if (queue_.isOpen()) {
            toolkit_.unwatchReadable(queue_.fd());
            toolkit_.unwatchReadable(timerFd_);
            for (PacketId id : reassembler_.releaseAll()) queue_.verdict(id, QueueVerdict::Accept);
            queue_.close();
        }
        if (timerFd_ >= 0) ::close(timerFd_);
    }

    bool isInstalled() override { return rules_.isInstalled(); }

    bool install(const std::string& providerFilePath) override { return rules_.install(providerFilePath); }

    bool start(PacketEventHandler onPacket) override {
        if (queue_.isOpen() || !onPacket) return false;
        std::string reason;
        if (!queue_.open(InterceptionQueueNumber, &reason)) {
            std::fprintf(stderr, "tarnwick: interception cannot start: %s\n", reason.c_str());
            return false;
        }
        timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (timerFd_ < 0) {
            queue_.close();
            return false;
        }
        handler_ = std::move(onPacket);
        toolkit_.watchReadable(queue_.fd(), [this] { onQueueReadable(); });
        toolkit_.watchReadable(timerFd_, [this] { onTimer(); });
        return true;
    }

private:
    void onQueueReadable() {
        if (reading_) return;  // a nested event loop inside a handler: read on return
        reading_ = true;
        queue_.readPending([this](std::uint32_t id, std::string_view bytes) { onPacket(id, bytes); },
                           PacketsPerWakeUp);
        reading_ = false;
        armTimer();
    }

    void onPacket(std::uint32_t id, std::string_view bytes) {
        std::optional<TcpSegment> segment = parseTcpSegment(bytes);
        if (!segment) {
            queue_.verdict(id, QueueVerdict::Accept);
            return;
        }
        ReassemblyOutcome outcome =
            reassembler_.offer(*segment, id, std::chrono::steady_clock::now());
        for (PacketId evicted : outcome.evicted) queue_.verdict(evicted, QueueVerdict::Accept);
        switch (outcome.kind) {
            case ReassemblyOutcome::Kind::NotHello:
                // A segment without data (an acknowledgement or the end of a
                // TLS connection's first packets) carries no request.
                if (segment->payload.empty())
                    queue_.verdict(id, QueueVerdict::Accept);
                else
                    applyOne(id, raise(segment->flow, payloadText(segment->payload)));
                break;
            case ReassemblyOutcome::Kind::Complete: {
                std::string text = tlsRequestText(outcome.serverName);
                apply(outcome.packets, raise(segment->flow, text));
                break;
            }
            case ReassemblyOutcome::Kind::Released:
                apply(outcome.packets, Decision::Pass);
                break;
            case ReassemblyOutcome::Kind::Held:
                break;
        }
    }

    Decision raise(const FlowKey& flow, std::string_view text) {
        QueuedConnection connection(flow);
        QueuedPacketText packet(text);
        return handler_(connection, packet);
    }

    // A blocked packet goes back through the rules with the block mark, which
    // resets its connection at once.
    void applyOne(PacketId id, Decision decision) {
        if (decision == Decision::Block)
            queue_.verdict(id, QueueVerdict::RepeatWithMark, BlockedPacketMark);
        else
            queue_.verdict(id, QueueVerdict::Accept);
    }

    // The held packets of a hello: a block resets with the first and drops
    // the others.
    void apply(const std::vector<PacketId>& packets, Decision decision) {
        bool first = true;
        for (PacketId id : packets) {
            if (decision != Decision::Block)
                queue_.verdict(id, QueueVerdict::Accept);
            else if (first)
                queue_.verdict(id, QueueVerdict::RepeatWithMark, BlockedPacketMark);
            else
                queue_.verdict(id, QueueVerdict::Drop);
            first = false;
        }
    }

    void onTimer() {
        std::uint64_t expirations = 0;
        while (::read(timerFd_, &expirations, sizeof expirations) > 0) {
        }
        timerArmed_ = false;
        for (PacketId id : reassembler_.expire(std::chrono::steady_clock::now()))
            queue_.verdict(id, QueueVerdict::Accept);
        armTimer();
    }

    // Deadlines only grow, so a timer set for the oldest hello in progress is
    // never late; when that hello completes first, the timer finds nothing.
    void armTimer() {
        if (timerArmed_) return;
        std::optional<SteadyTime> deadline = reassembler_.nextDeadline();
        if (!deadline) return;
        auto sinceEpoch = deadline->time_since_epoch();
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
        itimerspec expiry{};
        expiry.it_value.tv_sec = seconds.count();
        expiry.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count();
        if (expiry.it_value.tv_sec == 0 && expiry.it_value.tv_nsec == 0) expiry.it_value.tv_nsec = 1;
        timerArmed_ = ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &expiry, nullptr) == 0;
    }

    Toolkit& toolkit_;
    std::string programDirectory_;
    NetfilterRules rules_;
    NetfilterQueue queue_;
    ClientHelloReassembler reassembler_;
    PacketEventHandler handler_;
    int timerFd_ = -1;
    bool timerArmed_ = false;
    bool reading_ = false;
};

}  // namespace

std::unique_ptr<PacketInterceptor> createNetfilterInterceptor(Toolkit& toolkit,
                                                              const std::string& programDirectory) {
    return std::make_unique<NetfilterInterceptor>(toolkit, programDirectory);
}

bool uninstallNetfilterRules() { return NetfilterRules().uninstall(); }

}  // namespace tarnwick
