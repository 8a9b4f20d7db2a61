#include "platform/win32/windivert/windivert_interceptor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/packet/packet_engine.h"
#include "platform/win32/caller_lookup.h"
#include "platform/win32/win32_files.h"
#include "platform/win32/win32_handles.h"
#include "platform/win32/win32_text.h"
#include "platform/win32/windivert/connection_filter.h"
#include "platform/win32/windivert/provider_filter.h"
#include "platform/win32/windivert/windivert_api.h"

namespace tarnwick {

namespace {

// Packets received at once on the main handle, and on a following one.
constexpr UINT MainBatch = 64;
constexpr UINT FollowBatch = 8;
// Room for the largest packet the driver hands over, so that none is cut.
constexpr std::size_t FollowBufferBytes = WINDIVERT_MTU_MAX + 1500;
constexpr std::size_t MainBufferBytes = 2 * WINDIVERT_MTU_MAX;
// WaitForMultipleObjects waits on at most 64 handles: the stop event, the
// main handle and the following ones.
constexpr std::size_t MaxFollowed = MAXIMUM_WAIT_OBJECTS - 2;
// How long the end waits for the driver to give back what it holds.
constexpr DWORD DrainWaitMs = 2000;

// The filter has no state: it diverts every segment to the web ports and
// the engine follows other connections; a blocked segment is replaced by a
// reset sent from here.
constexpr PacketMechanism DriverMechanism{PacketMechanism::Filter::Stateless, PacketMechanism::Refusal::Answered};

class DivertedConnection : public InterceptedConnection {
public:
    explicit DivertedConnection(const FlowKey& flow) : flow_(flow) {}
    std::string callerText() const override {
        SystemSocketTables tables;
        return callerTextFor(flow_, tables);
    }

private:
    const FlowKey& flow_;
};

class DivertedPacketText : public InterceptedPacket {
public:
    DivertedPacketText(std::string_view text, bool hostOnly) : text_(text), hostOnly_(hostOnly) {}
    std::string_view packetText() const override { return text_; }
    bool namesHostOnly() const override { return hostOnly_; }

private:
    std::string_view text_;
    bool hostOnly_;
};

// Where the worker hands a request to the GUI thread and waits for its
// decision. Shared by the worker, the posted calls and the interceptor.
struct HandOver {
    GuiPoster post;

    // GUI thread only.
    PacketEventHandler handler;
    bool closed = false;  // the interceptor is gone: posted calls do nothing

    std::mutex mutex;
    std::condition_variable answered;
    bool stopping = false;         // no decision is waited for any more
    std::uint64_t lastAsked = 0;   // worker only
    std::uint64_t lastAnswered = 0;
    Decision decision = Decision::Pass;
};

// Asks the GUI thread and waits. No lock is held while the handler runs.
// When the component is ending, the request goes on undecided.
// `hostOnly`: the text is a DNS question's name, not a request.
Decision askGuiThread(const std::shared_ptr<HandOver>& handOver, const FlowKey& flow, std::string_view text,
                      bool hostOnly = false) {
    {
        std::lock_guard<std::mutex> lock(handOver->mutex);
        if (handOver->stopping) return Decision::Pass;
    }
    const std::uint64_t id = ++handOver->lastAsked;
    handOver->post([handOver, id, flow, text = std::string(text), hostOnly] {
        if (handOver->closed || !handOver->handler) return;
        DivertedConnection connection(flow);
        DivertedPacketText packet(text, hostOnly);
        const Decision decision = handOver->handler(connection, packet);
        {
            std::lock_guard<std::mutex> lock(handOver->mutex);
            handOver->lastAnswered = id;
            handOver->decision = decision;
        }
        handOver->answered.notify_all();
    });
    std::unique_lock<std::mutex> lock(handOver->mutex);
    handOver->answered.wait(lock, [&] { return handOver->lastAnswered >= id || handOver->stopping; });
    return handOver->lastAnswered >= id ? handOver->decision : Decision::Pass;
}

// A handle of the driver, closed by the loaded library's own function.
struct DriverHandleTraits : InvalidIsEmpty {
    const DriverLibrary* library = nullptr;
    void free(HANDLE handle) const { library->close(handle); }
};
using DriverHandle = UniqueHandle<HANDLE, DriverHandleTraits>;

// One open driver handle and its read under way.
struct Reader {
    DriverHandle handle;
    bool main = false;
    FlowKey flow;  // the connection a following handle follows
    UniqueKernelHandle event;
    OVERLAPPED overlapped{};
    std::vector<char> buffer;
    std::vector<WINDIVERT_ADDRESS> addresses;
    UINT addressBytes = 0;
    bool reading = false;   // a read is under way
    bool draining = false;  // shut down for receiving: read until empty
    bool finished = false;  // empty after draining, or failed: to be closed

    Reader(DriverHandle h, bool isMain, std::size_t bufferBytes, UINT batch)
        : handle(std::move(h)), main(isMain), event(CreateEventW(nullptr, TRUE, FALSE, nullptr)), buffer(bufferBytes),
          addresses(batch) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
};

class Worker : public PacketActions {
public:
    Worker(const DriverLibrary& library, DriverHandle mainHandle, std::shared_ptr<HandOver> handOver)
        : driver_(library),
          handOver_(std::move(handOver)),
          engine_(DriverMechanism,
                  [this](const FlowKey& flow, std::string_view text) { return askGuiThread(handOver_, flow, text); },
                  limits()),
          stopEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        readers_.push_back(std::make_unique<Reader>(std::move(mainHandle), true, MainBufferBytes, MainBatch));
        main_ = readers_.front().get();
        engine_.decideHostsWith(
            [this](const FlowKey& flow, std::string_view host) { return askGuiThread(handOver_, flow, host, true); });
    }

    ~Worker() override {
        if (thread_.joinable()) stop();
    }

    void run() {
        thread_ = std::thread([this] { loop(); });
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(handOver_->mutex);
            handOver_->stopping = true;
        }
        handOver_->answered.notify_all();
        SetEvent(stopEvent_.get());
        thread_.join();
    }

    // --- what the engine asks ---

    void pass(PacketId id) override {
        if (Held* held = findHeld(id)) {
            queueToSend(held->bytes, held->address);
            forget(held);
        } else {
            queueToSend(batch_[id - batchFirst_].bytes, batchAddresses_[id - batchFirst_]);
        }
    }

    // Not sent back: the driver has let go of it.
    void drop(PacketId id) override {
        if (Held* held = findHeld(id)) forget(held);
    }

    // There are no rules to answer it (the mechanism never asks).
    void refuse(PacketId id) override { drop(id); }

    void queueToSend(std::string_view bytes, const WINDIVERT_ADDRESS& address) {
        sendBuffer_.append(bytes.data(), bytes.size());
        sendAddresses_.push_back(address);
        if (sendAddresses_.size() >= WINDIVERT_BATCH_MAX) flush();
    }

    void flush() override {
        if (sendAddresses_.empty()) return;
        if (!driver_.sendEx(main_->handle.get(), sendBuffer_.data(), static_cast<UINT>(sendBuffer_.size()), nullptr, 0,
                             sendAddresses_.data(),
                             static_cast<UINT>(sendAddresses_.size() * sizeof(WINDIVERT_ADDRESS)), nullptr))
            complain("sending packets back", GetLastError());
        sendBuffer_.clear();
        sendAddresses_.clear();
    }

    void answer(PacketId id, const std::string& reply) override {
        flush();
        Held* held = findHeld(id);
        WINDIVERT_ADDRESS address = held ? held->address : batchAddresses_[id - batchFirst_];
        if (held) forget(held);
        // Toward the local socket: inbound, except on loopback, which the
        // driver knows only as outbound.
        address.Outbound = address.Loopback ? 1 : 0;
        address.Impostor = 0;
        address.IPChecksum = 1;
        address.TCPChecksum = 1;
        address.UDPChecksum = 1;
        if (!driver_.sendEx(main_->handle.get(), reply.data(), static_cast<UINT>(reply.size()), nullptr, 0, &address,
                             sizeof address, nullptr))
            complain("sending a reset or a DNS answer", GetLastError());
    }

    bool follow(const FlowKey& flow) override {
        if (stopping_ || readers_.size() - 1 >= MaxFollowed) return false;
        const std::string filter = connectionFilter(flow);
        DriverHandle handle(driver_.open(filter.c_str(), WINDIVERT_LAYER_NETWORK, FollowHandlePriority, 0),
                            DriverHandleTraits{{}, &driver_});
        if (!handle) {
            complain("following a connection", GetLastError());
            return false;
        }
        auto reader = std::make_unique<Reader>(std::move(handle), false, FollowBufferBytes, FollowBatch);
        reader->flow = flow;
        readers_.push_back(std::move(reader));
        return true;
    }

    // A copy outlives the batch's buffer.
    void hold(PacketId id) override {
        held_.push_back({id, std::string(batch_[id - batchFirst_].bytes), batchAddresses_[id - batchFirst_]});
    }

    void unfollow(const FlowKey& flow) override {
        for (auto& reader : readers_)
            if (!reader->main && !reader->draining && reader->flow == flow) shutDown(*reader);
    }

private:
    struct Held {
        PacketId id;
        std::string bytes;
        WINDIVERT_ADDRESS address;
    };

    Held* findHeld(PacketId id) {
        for (Held& h : held_)
            if (h.id == id) return &h;
        return nullptr;
    }
    void forget(Held* held) { held_.erase(held_.begin() + (held - held_.data())); }

    static PacketEngineLimits limits() {
        PacketEngineLimits l;
        l.maxFollowed = MaxFollowed;
        return l;
    }

    void complain(const char* what, DWORD error) {
        // Once per kind of trouble and error: a broken driver would repeat it
        // for every packet.
        const std::string key = std::string(what) + std::to_string(error);
        if (std::find(complained_.begin(), complained_.end(), key) != complained_.end()) return;
        complained_.push_back(key);
        std::fprintf(stderr, "tarnwick: packet driver: %s failed (error %lu)\n", what,
                     static_cast<unsigned long>(error));
    }

    void shutDown(Reader& reader) {
        reader.draining = true;
        driver_.shutdown(reader.handle.get(), WINDIVERT_SHUTDOWN_RECV);
    }

    // Starts a read; handles those that complete at once.
    void startReads() {
        for (std::size_t i = 0; i < readers_.size(); ++i) {
            Reader& reader = *readers_[i];
            while (!reader.reading && !reader.finished) {
                ResetEvent(reader.event.get());
                reader.overlapped = OVERLAPPED{};
                reader.overlapped.hEvent = reader.event.get();
                reader.addressBytes = static_cast<UINT>(reader.addresses.size() * sizeof(WINDIVERT_ADDRESS));
                if (driver_.recvEx(reader.handle.get(), reader.buffer.data(), static_cast<UINT>(reader.buffer.size()),
                                    nullptr, 0, reader.addresses.data(), &reader.addressBytes,
                                    &reader.overlapped)) {
                    reader.reading = true;
                    complete(reader);
                } else if (GetLastError() == ERROR_IO_PENDING) {
                    reader.reading = true;
                } else {
                    ended(reader, GetLastError());
                }
            }
        }
    }

    // A read has completed (its event is set, or it returned at once).
    void complete(Reader& reader) {
        DWORD bytes = 0;
        const BOOL ok = GetOverlappedResult(reader.handle.get(), &reader.overlapped, &bytes, FALSE);
        reader.reading = false;
        if (!ok) {
            ended(reader, GetLastError());
            return;
        }
        handle(reader, bytes);
    }

    void ended(Reader& reader, DWORD error) {
        reader.reading = false;
        reader.finished = true;
        if (!reader.draining && error != ERROR_NO_DATA && error != ERROR_OPERATION_ABORTED)
            complain(reader.main ? "reading diverted packets" : "reading a followed connection", error);
    }

    void handle(Reader& reader, DWORD bytes) {
        const std::size_t count = std::min<std::size_t>(reader.addressBytes / sizeof(WINDIVERT_ADDRESS),
                                                        reader.addresses.size());
        batch_.clear();
        batchAddresses_.clear();
        batchFirst_ = nextId_;
        const char* at = reader.buffer.data();
        UINT left = static_cast<UINT>(std::min<std::size_t>(bytes, reader.buffer.size()));
        for (std::size_t i = 0; i < count && left > 0; ++i) {
            PVOID next = nullptr;
            UINT nextLength = 0;
            if (!driver_.parsePacket(at, left, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, &next, &nextLength))
                break;
            const UINT length = next ? static_cast<UINT>(static_cast<const char*>(next) - at) : left;
            batch_.push_back({nextId_++, std::string_view(at, length)});
            batchAddresses_.push_back(reader.addresses[i]);
            at += length;
            left -= length;
        }
        engine_.handleBatch(batch_, *this, std::chrono::steady_clock::now());
    }

    void closeFinished() {
        for (auto it = readers_.begin(); it != readers_.end();) {
            Reader& reader = **it;
            if (!reader.finished || reader.main) {
                ++it;
                continue;
            }
            reader.handle.reset();
            it = readers_.erase(it);
        }
    }

    void loop() {
        for (;;) {
            if (!stopping_ && WaitForSingleObject(stopEvent_.get(), 0) == WAIT_OBJECT_0) {
                // The end: the driver diverts nothing more; what it holds is
                // read and goes on undecided.
                stopping_ = true;
                stoppedAt_ = GetTickCount64();
                for (auto& reader : readers_)
                    if (!reader->draining) shutDown(*reader);
            }
            startReads();
            closeFinished();
            if (main_->finished && readers_.size() == 1) break;

            std::vector<HANDLE> waits;
            std::vector<Reader*> waiting;
            if (!stopping_) waits.push_back(stopEvent_.get());
            for (auto& reader : readers_)
                if (reader->reading) {
                    waits.push_back(reader->event.get());
                    waiting.push_back(reader.get());
                }
            if (waits.empty()) break;

            DWORD timeout = INFINITE;
            const SteadyTime next = engine_.nextExpiry();
            if (next != SteadyTime::max()) {
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
                timeout = static_cast<DWORD>(std::clamp<long long>(wait.count() + 1, 0, 60000));
            }
            if (stopping_) {
                const ULONGLONG spent = GetTickCount64() - stoppedAt_;
                if (spent >= DrainWaitMs) break;
                timeout = std::min<DWORD>(timeout, static_cast<DWORD>(DrainWaitMs - spent));
            }
            const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, timeout);
            if (woke == WAIT_TIMEOUT) {
                engine_.expire(*this, std::chrono::steady_clock::now());
                continue;
            }
            if (woke >= WAIT_OBJECT_0 + waits.size()) {
                complain("waiting for the driver", GetLastError());
                break;
            }
            if (!stopping_ && woke == WAIT_OBJECT_0) continue;  // the stop event
            complete(*waiting[woke - WAIT_OBJECT_0 - (stopping_ ? 0 : 1)]);
        }
        closeAll();
    }

    void closeAll() {
        // Datagrams held for a QUIC hello go on undecided, as the rest.
        engine_.releaseHeld(*this, Decision::Pass);
        for (const Held& h : held_) queueToSend(h.bytes, h.address);
        held_.clear();
        flush();
        for (auto& reader : readers_) {
            reader->handle.reset();
            // A read the driver still holds is cancelled by the close; its
            // buffers live until it says so.
            if (reader->reading && WaitForSingleObject(reader->event.get(), DrainWaitMs) != WAIT_OBJECT_0)
                reader.release();  // left to the driver rather than freed under it
        }
        readers_.clear();
        main_ = nullptr;
    }

    const DriverLibrary& driver_;
    std::shared_ptr<HandOver> handOver_;
    PacketEngine engine_;
    UniqueKernelHandle stopEvent_;
    std::thread thread_;
    std::vector<std::unique_ptr<Reader>> readers_;
    Reader* main_ = nullptr;
    bool stopping_ = false;
    ULONGLONG stoppedAt_ = 0;

    // The batch at hand: the packets numbered from batchFirst_ on. Packet
    // numbers run on from batch to batch (and wrap).
    std::vector<OutgoingPacket> batch_;
    std::vector<WINDIVERT_ADDRESS> batchAddresses_;
    PacketId batchFirst_ = 0;
    PacketId nextId_ = 0;
    std::string sendBuffer_;
    std::vector<WINDIVERT_ADDRESS> sendAddresses_;
    std::vector<std::string> complained_;
    std::vector<Held> held_;
};

bool fileExists(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

class WinDivertInterceptor : public PacketInterceptor {
public:
    explicit WinDivertInterceptor(WinDivertOptions options)
        : options_(std::move(options)), handOver_(std::make_shared<HandOver>()) {
        handOver_->post = options_.postToGuiThread;
    }

    ~WinDivertInterceptor() override {
        handOver_->closed = true;
        if (worker_) worker_->stop();
    }

    // Nothing stays installed between runs: the filter is read every time.
    bool isInstalled() override { return !filter_.empty(); }

    bool install(const std::string& providerFilePath) override {
        std::string directory = options_.programDirectory;
        if (!directory.empty() && directory.back() != '\\' && directory.back() != '/') directory += '\\';
        for (const char* file : {"WinDivert.dll", "WinDivert64.sys"})
            if (!fileExists(directory + file)) {
                std::fprintf(stderr, "tarnwick: the packet driver's %s is missing beside the program\n", file);
                return false;
            }
        const DriverLibrary* library = loadDriverLibrary(options_.programDirectory);
        if (!library) {
            std::fprintf(stderr, "tarnwick: the packet driver's WinDivert.dll cannot be loaded\n");
            return false;
        }
        const std::string filter = filterFromProviderText(Win32Files().readWholeFile(providerFilePath));
        const FilterCheck check = checkFilter(*library, filter);
        if (!check.compiles) {
            std::fprintf(stderr, "tarnwick: the filter of %s does not compile: %s (at %u)\n",
                         providerFilePath.c_str(), check.error.c_str(), check.position);
            return false;
        }
        filter_ = filter;
        library_ = library;
        return true;
    }

    bool start(PacketEventHandler onPacket) override {
        if (worker_ || !onPacket || filter_.empty() || !library_) return false;
        DriverHandle handle(library_->open(filter_.c_str(), WINDIVERT_LAYER_NETWORK, MainHandlePriority, 0),
                            DriverHandleTraits{{}, library_});
        if (!handle) {
            const DWORD error = GetLastError();
            std::fprintf(stderr, "tarnwick: the packet driver cannot be opened (error %lu%s)\n",
                         static_cast<unsigned long>(error),
                         error == ERROR_ACCESS_DENIED ? ": administrator rights are needed" : "");
            return false;
        }
        handOver_->handler = std::move(onPacket);
        worker_ = std::make_unique<Worker>(*library_, std::move(handle), handOver_);
        worker_->run();
        return true;
    }

private:
    WinDivertOptions options_;
    std::shared_ptr<HandOver> handOver_;
    std::string filter_;
    const DriverLibrary* library_ = nullptr;  // loaded by install()
    std::unique_ptr<Worker> worker_;
};

}  // namespace

std::unique_ptr<PacketInterceptor> createWinDivertInterceptor(WinDivertOptions options) {
    return std::make_unique<WinDivertInterceptor>(std::move(options));
}

}  // namespace tarnwick
