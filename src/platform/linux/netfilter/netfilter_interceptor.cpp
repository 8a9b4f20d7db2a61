#include "platform/linux/netfilter/netfilter_interceptor.h"

#include <chrono>
#include <optional>
#include <cstdio>
#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/linux/netfilter/netfilter_queue.h"
#include "platform/linux/netfilter/netfilter_rules.h"
#include "platform/linux/netfilter/raw_packet_sender.h"
#include "platform/linux/callers/socket_owner.h"
#include "platform/packet/packet_engine.h"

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
    QueuedPacketText(std::string_view text, bool hostOnly) : text_(text), hostOnly_(hostOnly) {}
    std::string_view packetText() const override { return text_; }
    bool namesHostOnly() const override { return hostOnly_; }

private:
    std::string_view text_;
    bool hostOnly_;
};

// The rules hand over what can begin a request and the later pieces of a
// connection they marked unfinished; what is refused goes back to them with
// the block mark, and they answer its sender at once (a reset, or "port
// unreachable" for a QUIC datagram).
constexpr PacketMechanism RulesMechanism{PacketMechanism::Filter::Stateful, PacketMechanism::Refusal::ByTheRules};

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

class NetfilterInterceptor : public PacketInterceptor, private PacketActions {
public:
    NetfilterInterceptor(ReadableWatch& loop, std::string programDirectory,
                         std::unique_ptr<ReadableWatch> ownedLoop = nullptr)
        : ownedLoop_(std::move(ownedLoop)), toolkit_(loop), programDirectory_(std::move(programDirectory)) {}

    ~NetfilterInterceptor() override {
        if (queue_.isOpen()) {
            toolkit_.unwatchReadable(queue_.fd());
            toolkit_.unwatchReadable(timerFd_);
            engine_.releaseHeld(*this, Decision::Block);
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
        // The answers to blocked DNS questions go out through raw sockets;
        // without them (no CAP_NET_RAW) such a question is only dropped.
        if (!answers_.open(&reason))
            std::fprintf(stderr, "tarnwick: blocked DNS questions get no answer: %s\n", reason.c_str());
        engine_.decideHostsWith([this](const FlowKey& flow, std::string_view host) { return raise(flow, host, true); });
        // Sockets made from now on are named by the kernel's record.
        callers_.emplace(SocketCreators::load());
        std::fprintf(stderr, "tarnwick: %s\n", callers_->description().c_str());
        handler_ = std::move(onPacket);
        toolkit_.watchReadable(queue_.fd(), [this] { onQueueReadable(); });
        toolkit_.watchReadable(timerFd_, [this] { onTimer(); });
        return true;
    }

private:
    // --- what the engine asks: a verdict, and a mark for the rules ---

    void pass(PacketId id) override { queue_.verdict(id, QueueVerdict::Accept); }
    // The judged mark clears the rules' mark on a connection whose request
    // was unfinished, so that its later packets stay in the kernel.
    void passJudged(PacketId id) override { queue_.verdict(id, QueueVerdict::RepeatWithMark, JudgedPacketMark); }
    void drop(PacketId id) override { queue_.verdict(id, QueueVerdict::Drop); }
    void refuse(PacketId id) override { queue_.verdict(id, QueueVerdict::RepeatWithMark, BlockedPacketMark); }
    // The rules answer a refused packet themselves; what the engine builds
    // here is the answer to a blocked DNS question, sent to the asking
    // socket through a raw socket, while the question is dropped.
    void answer(PacketId id, const std::string& reply) override {
        drop(id);
        if (answers_.isOpen()) answers_.send(reply);
    }
    // A held packet stays in the queue until its verdict: nothing to copy.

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
        engine_.handle({packet.id, packet.bytes, packet.length}, *this, std::chrono::steady_clock::now());
    }

    // Decided here on the GUI thread, while the packet waits in the queue.
    Decision raise(const FlowKey& flow, std::string_view text, bool hostOnly = false) {
        QueuedConnection connection(flow, *callers_);
        QueuedPacketText packet(text, hostOnly);
        return handler_(connection, packet);
    }

    void onTimer() {
        std::uint64_t expirations = 0;
        while (::read(timerFd_, &expirations, sizeof expirations) > 0) {
        }
        timerArmed_ = false;
        engine_.expire(*this, std::chrono::steady_clock::now());
        armTimer();
    }

    // Deadlines only grow, so a timer set for the oldest hello held is never
    // late; when that hello completes first, the timer finds nothing.
    void armTimer() {
        if (timerArmed_) return;
        const SteadyTime deadline = engine_.nextExpiry();
        if (deadline == SteadyTime::max()) return;
        auto sinceEpoch = deadline.time_since_epoch();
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
    RawPacketSender answers_;
    PacketEngine engine_{RulesMechanism,
                         [this](const FlowKey& flow, std::string_view text) { return raise(flow, text); }};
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
