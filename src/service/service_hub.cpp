/*
 * Keeps the service's side of each window's session: it admits connections, reads their framed
 * messages, applies list and setting operations through the store, and sends rows, state and list
 * pieces to every greeted window. Each client has a queue of encoded frames that are shared
 * between clients; flush drains the queue whenever the connection takes bytes, and a queue that
 * grows past queueBound closes its client. A closed client is only marked closing, and CallDepth
 * removes it when the outermost hub call ends, so nested calls made during a save never lose their
 * Client. While an operation is applied, readable events pause that client's reading until
 * resumeReading, and every change reaches all windows before the asker gets its answer.
 */
#include "service/service_hub.h"

#include <algorithm>
#include <utility>

namespace tarnwick {

namespace {

// The entries' bytes in one piece of a list at most: a piece never goes
// over MaxServiceMessageBytes, and an entry (at most MaxEntryBytes on the
// wire) always fits into one.
constexpr std::size_t ListPieceBytes = 48 * 1024;
// Size of the stack buffer for one receive; onReadable reads in chunks of this size until
// readBudgetBytes is spent, so the default 64 KiB budget is four chunks.
constexpr std::size_t ReadChunkBytes = 16 * 1024;

// Accepted falls through to the empty string, so a HelloAnswer built from it carries an empty
// message text.
const char* refusalMessage(HelloVerdict verdict) {
    switch (verdict) {
        case HelloVerdict::NotPermitted:
            return NotPermittedMessage;
        case HelloVerdict::OtherVersion:
            return OtherVersionMessage;
        case HelloVerdict::TooManyWindows:
            return TooManyWindowsMessage;
        case HelloVerdict::Accepted:
            break;
    }
    return "";
}

// The answer carries the hub's own protocol version, and the reader takes a HelloAnswer whatever
// its version, so a window of another version can still read why it was refused.
std::string refusal(HelloVerdict verdict) {
    return encodeMessage(HelloAnswer{verdict, ServiceProtocolVersion, refusalMessage(verdict)});
}

// What an operation's text may be.
std::optional<OperationOutcome> faultOfNewText(const std::string& text) {
    // Empty text is checked first; a text of exactly MaxEntryBytes still passes.
    if (text.empty()) return OperationOutcome::EmptyEntry;
    if (text.size() > MaxEntryBytes) return OperationOutcome::EntryTooLong;
    return std::nullopt;
}

// Gives the request number of any message that has one and 0 for those that do not; it is only
// echoed back in the OperationAnswer.
std::uint32_t requestOf(const ServiceMessage& message) {
    return std::visit(
        [](const auto& m) -> std::uint32_t {
            // The requires-expression is checked separately for each alternative at compile time,
            // so alternatives without a request field compile to the return of 0.
            if constexpr (requires { m.request; })
                return m.request;
            else
                return 0;
        },
        message);
}

}  // namespace

struct ServiceHub::Client {
    ClientId id = 0;
    std::unique_ptr<ServiceConnection> connection;
    // Reads as the service, so window-bound message types arriving here are a fault that closes
    // the connection.
    MessageReader reader{Receiver::Service};
    // Frames may be shared with other clients' queues; only the front frame can be partly sent.
    std::deque<Frame> out;
    std::size_t sentOfFront = 0;  // bytes of out.front() already sent
    std::size_t queuedBytes = 0;  // bytes in `out` not yet sent
    // Until this is set, flush sends nothing, and rows published in the meantime pile up in out.
    bool greeted = false;
    bool closing = false;  // closed; removed when the outermost call ends
    // Set when a readable event came while an operation was being applied; resumeReading clears it
    // and turns watching back on.
    bool readingPaused = false;
    // Mirrors the last watchWritable call, so flush calls the connection only when the wanted
    // state changes.
    bool watchingWritable = false;
};

// Counts the hub's calls in progress (they nest when a save dispatches
// events); the last one to end removes the closed clients, so that no call
// finds its client gone under it.
class ServiceHub::CallDepth {
public:
    explicit CallDepth(ServiceHub& hub) : hub_(hub) { ++hub_.depth_; }
    ~CallDepth() {
        // Only the outermost call reaches zero, so a Client reference held further up the stack
        // stays valid until every nested call has returned.
        if (--hub_.depth_ == 0) hub_.removeClosed();
    }
    CallDepth(const CallDepth&) = delete;
    CallDepth& operator=(const CallDepth&) = delete;

private:
    ServiceHub& hub_;
};

// sentLists_ and sentState_ start from the store as it is now, so a later publishLists or
// publishState sends only what changed after construction.
ServiceHub::ServiceHub(ServiceStore& store, HubLimits limits)
    : store_(store), limits_(limits), sentLists_(store.lists()), sentState_(store.state()) {
    // Both lists are cut into pieces at revision 1, ready for the first greeting.
    rebuildListFrames(true, true);
}

ServiceHub::~ServiceHub() = default;

// A closing client counts as gone, so events for it are ignored even though it stays in the map
// until removeClosed.
ServiceHub::Client* ServiceHub::find(ClientId id) {
    auto it = clients_.find(id);
    if (it == clients_.end() || it->second->closing) return nullptr;
    return it->second.get();
}

std::size_t ServiceHub::clientCount() const {
    return static_cast<std::size_t>(
        std::count_if(clients_.begin(), clients_.end(), [](const auto& c) { return !c.second->closing; }));
}

// A null connection returns nullopt before any CallDepth is made.
std::optional<ClientId> ServiceHub::admit(std::unique_ptr<ServiceConnection> connection, bool permitted) {
    if (!connection) return std::nullopt;
    CallDepth depth(*this);
    HelloVerdict verdict = HelloVerdict::Accepted;
    // Closing clients are not counted: with maxClients 16 and 16 open windows, the 17th is refused
    // with TooManyWindows.
    if (!permitted)
        verdict = HelloVerdict::NotPermitted;
    else if (clientCount() >= limits_.maxClients)
        verdict = HelloVerdict::TooManyWindows;
    if (verdict != HelloVerdict::Accepted) {
        // The answer is the first thing on a new connection: its buffer takes
        // it whole. The window reads it whatever its version, then the end.
        connection->send(refusal(verdict));
        // The unique_ptr is not kept, so the connection is destroyed on return.
        return std::nullopt;
    }
    auto client = std::make_unique<Client>();
    // Ids start at 1 and only grow, so an old id never names a new client.
    client->id = nextId_++;
    client->connection = std::move(connection);
    // The reference is taken before the move, because client is empty once it has been moved into
    // the map.
    Client& added = *client;
    clients_.emplace(added.id, std::move(client));
    // Only reading is watched here; flush turns on writable watching once frames wait.
    added.connection->watchReadable(true);
    return added.id;
}

void ServiceHub::onReadable(ClientId id) {
    CallDepth depth(*this);
    Client* client = find(id);
    if (!client) return;
    if (applying_) {
        // Inside another operation's save: this one waits until it is done.
        client->readingPaused = true;
        client->connection->watchReadable(false);
        return;
    }
    char buffer[ReadChunkBytes];
    std::size_t budget = limits_.readBudgetBytes;
    // The budget bounds one call; bytes still waiting on the connection are read on the next
    // readable event.
    while (budget > 0 && !client->closing) {
        const IoResult got = client->connection->receive(buffer, std::min(sizeof buffer, budget));
        // A Done of zero bytes is taken as nothing more to read now, the same as WouldBlock.
        if (got.kind == IoResult::Kind::WouldBlock || (got.kind == IoResult::Kind::Done && got.bytes == 0)) break;
        if (got.kind == IoResult::Kind::Closed) {
            close(*client);
            break;
        }
        // The min keeps budget from wrapping if a connection reports more bytes than it was asked
        // for.
        budget -= std::min(budget, got.bytes);
        std::string_view input(buffer, got.bytes);
        // Every complete message in this chunk is handled in turn; the reader keeps a partial one
        // between chunks and calls.
        while (!client->closing) {
            ReadStep step = client->reader.read(input);
            if (step.fault != ReadFault::None) {
                close(*client);  // a malformed stream ends this connection only
                break;
            }
            if (!step.message) break;  // all taken; the rest of a message is kept
            // handle may close the client, and that ends both loops.
            handle(*client, *step.message);
        }
    }
}

void ServiceHub::onWritable(ClientId id) {
    CallDepth depth(*this);
    if (Client* client = find(id)) flush(*client);
}

void ServiceHub::handle(Client& client, ServiceMessage& message) {
    if (const Hello* hello = std::get_if<Hello>(&message)) {
        // A second hello is a protocol fault and closes the connection.
        if (client.greeted) {
            close(client);
            return;
        }
        if (hello->version != ServiceProtocolVersion) {
            // Nothing has been sent yet: the refusal comes first.
            client.connection->send(refusal(HelloVerdict::OtherVersion));
            close(client);
            return;
        }
        greet(client);
        return;
    }
    if (!client.greeted) {
        close(client);  // an operation before the hello
        return;
    }
    // The request number is taken before apply, so it can be echoed in the answer.
    const std::uint32_t request = requestOf(message);
    // applying_ stays set for the whole apply, so a readable event that the store's save
    // dispatches pauses its client instead of nesting a second operation.
    applying_ = true;
    const OperationOutcome outcome = apply(message);
    applying_ = false;
    resumeReading();
    // Every window learns what changed before the asker learns it is done.
    sendChangedLists();
    sendChangedState();
    // Sending the changes may have closed the asker if its queue went over its bound.
    if (client.closing) return;
    queue(client, std::make_shared<const std::string>(encodeMessage(OperationAnswer{request, outcome})));
    flush(client);
}

void ServiceHub::greet(Client& client) {
    // Bring every window up to date first, so that this one starts from what
    // the others were sent.
    sendChangedLists();
    sendChangedState();
    if (client.closing) return;
    // The order is the hello answer, the current state, the white pieces, then the black pieces;
    // rows kept before the hello come after all of them.
    std::deque<Frame> first;
    first.push_back(std::make_shared<const std::string>(
        encodeMessage(HelloAnswer{HelloVerdict::Accepted, ServiceProtocolVersion, {}})));
    first.push_back(std::make_shared<const std::string>(encodeMessage(sentState_)));
    for (const auto* frames : {&whiteFrames_, &blackFrames_})
        for (const Frame& frame : *frames) first.push_back(frame);
    // Only the new frames are added here: queuedBytes already counts the rows kept in out.
    for (const Frame& frame : first) client.queuedBytes += frame->size();
    // The rows kept since it connected follow.
    for (Frame& frame : client.out) first.push_back(std::move(frame));
    client.out = std::move(first);
    client.greeted = true;
    // The bound includes listsWireBytes_, so the greeting itself always fits; only rows kept
    // before the hello beyond sendQueueBytes plus one message can push it over.
    if (client.queuedBytes > queueBound()) {
        close(client);
        return;
    }
    flush(client);
}

OperationOutcome ServiceHub::apply(const ServiceMessage& operation) {
    if (const auto* add = std::get_if<AddEntry>(&operation)) {
        if (auto fault = faultOfNewText(add->text)) return *fault;
        // The whole list is copied, changed, and handed back, so the store replaces it in one
        // save.
        CustomLists lists = store_.lists();
        std::vector<std::string>& list = add->kind == ListKind::White ? lists.white : lists.black;
        list.push_back(add->text);
        return store_.replaceList(add->kind, list);
    }
    if (const auto* modify = std::get_if<ModifyEntry>(&operation)) {
        if (auto fault = faultOfNewText(modify->newText)) return *fault;
        return editList(modify->kind, modify->position, modify->text, &modify->newText);
    }
    if (const auto* erase = std::get_if<DeleteEntry>(&operation))
        return editList(erase->kind, erase->position, erase->text, nullptr);
    if (const auto* put = std::get_if<PutHostOn>(&operation)) {
        if (auto fault = faultOfNewText(put->host)) return *fault;
        return store_.putHostOn(put->kind, put->host);
    }
    if (const auto* change = std::get_if<ChangeSetting>(&operation))
        return store_.changeSetting(change->setting, change->on);
    return OperationOutcome::Unavailable;  // the reader lets no other message through
}

OperationOutcome ServiceHub::editList(ListKind kind, std::uint32_t position, const std::string& named,
                                      const std::string* newText) {
    CustomLists lists = store_.lists();
    std::vector<std::string>& list = kind == ListKind::White ? lists.white : lists.black;
    // The window names the entry as it was sent it.
    if (position >= list.size() || wireText(list[position], MaxEntryBytes) != named)
        return OperationOutcome::EntryChanged;
    // A null newText means delete; otherwise the entry is replaced in place.
    if (newText)
        list[position] = *newText;
    else
        list.erase(list.begin() + position);
    return store_.replaceList(kind, list);
}

void ServiceHub::publishRow(const LogRow& row) {
    // Returning before CallDepth is made leaves the depth untouched when there are no clients.
    if (clients_.empty()) return;  // no window: nothing to make
    CallDepth depth(*this);
    // Each field is cut to its wire limit at a character start, and wireText also cuts at the
    // first NUL, which the encoder would refuse.
    LogRow shaped;
    shaped.time = wireText(row.time, RowFieldBytes);
    shaped.caller = wireText(row.caller, RowFieldBytes);
    shaped.content = wireText(row.content, RowFieldBytes);
    shaped.status = wireText(row.status, RowFieldBytes);
    shaped.host = wireText(row.host, MaxEntryBytes);
    shaped.byPath = row.byPath;
    // One encoded frame is shared by every client's queue.
    const Frame frame = std::make_shared<const std::string>(encodeMessage(shaped));
    for (auto& [id, client] : clients_) {
        if (client->closing) continue;
        // Kept for a window that has not said hello yet, sent to the others.
        queue(*client, frame);
        if (client->greeted) flush(*client);
    }
}

void ServiceHub::publishState() {
    CallDepth depth(*this);
    sendChangedState();
}

void ServiceHub::publishLists() {
    CallDepth depth(*this);
    sendChangedLists();
}

void ServiceHub::sendToGreeted(const std::vector<Frame>& frames) {
    for (auto& [id, client] : clients_) {
        // Ungreeted clients are skipped, because greet sends them the current lists and state when
        // they say hello.
        if (client->closing || !client->greeted) continue;
        for (const Frame& frame : frames) queue(*client, frame);
        flush(*client);
    }
}

void ServiceHub::sendChangedLists() {
    CustomLists now = store_.lists();
    const bool white = now.white != sentLists_.white;
    const bool black = now.black != sentLists_.black;
    if (!white && !black) return;
    sentLists_ = std::move(now);
    // Only the list that changed gets a new revision, and only its pieces are rebuilt and sent.
    if (white) ++whiteRevision_;
    if (black) ++blackRevision_;
    rebuildListFrames(white, black);
    std::vector<Frame> frames;
    if (white) frames.insert(frames.end(), whiteFrames_.begin(), whiteFrames_.end());
    if (black) frames.insert(frames.end(), blackFrames_.begin(), blackFrames_.end());
    sendToGreeted(frames);
}

void ServiceHub::sendChangedState() {
    ServiceState now = store_.state();
    if (now == sentState_) return;
    sentState_ = std::move(now);
    sendToGreeted({std::make_shared<const std::string>(encodeMessage(sentState_))});
}

void ServiceHub::rebuildListFrames(bool white, bool black) {
    // Each entry takes its 4-byte length field plus its cut text. For example, with 1,000 bytes
    // per entry, 49 entries make 49,000 bytes, and the 50th would reach 50,000, over 49,152, so it
    // starts a new piece with first 49.
    auto build = [](ListKind kind, std::uint64_t revision, const std::vector<std::string>& entries) {
        std::vector<Frame> frames;
        ListContent piece;
        piece.kind = kind;
        piece.revision = revision;
        piece.total = static_cast<std::uint32_t>(entries.size());
        std::size_t bytes = 0;
        for (const std::string& entry : entries) {
            std::string shown = wireText(entry, MaxEntryBytes);
            // A piece is never closed while empty, so any entry, however long, lands in some
            // piece.
            if (!piece.entries.empty() && bytes + 4 + shown.size() > ListPieceBytes) {
                frames.push_back(std::make_shared<const std::string>(encodeMessage(piece)));
                piece.first += static_cast<std::uint32_t>(piece.entries.size());
                piece.entries.clear();
                bytes = 0;
            }
            bytes += 4 + shown.size();
            piece.entries.push_back(std::move(shown));
        }
        // An empty list still yields one piece with total 0, so windows learn that it is empty.
        if (frames.empty() || !piece.entries.empty())
            frames.push_back(std::make_shared<const std::string>(encodeMessage(piece)));
        return frames;
    };
    if (white) whiteFrames_ = build(ListKind::White, whiteRevision_, sentLists_.white);
    if (black) blackFrames_ = build(ListKind::Black, blackRevision_, sentLists_.black);
    // listsWireBytes_ is summed over both lists, even when only one was rebuilt, because it feeds
    // queueBound.
    listsWireBytes_ = 0;
    for (const auto* frames : {&whiteFrames_, &blackFrames_})
        for (const Frame& frame : *frames) listsWireBytes_ += frame->size();
}

std::size_t ServiceHub::queueBound() const {
    // Room for both lists whole and one more message, whatever their size.
    return limits_.sendQueueBytes + listsWireBytes_ + MaxServiceMessageBytes;
}

void ServiceHub::queue(Client& client, const Frame& frame) {
    // An empty frame is one the encoder refused, and it is dropped.
    if (client.closing || frame->empty()) return;
    client.out.push_back(frame);
    client.queuedBytes += frame->size();
    if (client.queuedBytes > queueBound()) close(client);  // it stopped reading
}

void ServiceHub::flush(Client& client) {
    // Nothing is sent to an ungreeted client; its frames wait for greet.
    while (!client.closing && client.greeted && !client.out.empty()) {
        const std::string& front = *client.out.front();
        // Sending resumes where the front frame was left, at sentOfFront.
        const IoResult sent = client.connection->send(std::string_view(front).substr(client.sentOfFront));
        if (sent.kind == IoResult::Kind::Closed) {
            close(client);
            return;
        }
        // Zero bytes taken is treated like WouldBlock, so the loop waits for writable rather than
        // spinning.
        if (sent.kind == IoResult::Kind::WouldBlock || sent.bytes == 0) break;
        client.sentOfFront += sent.bytes;
        client.queuedBytes -= sent.bytes;
        if (client.sentOfFront < front.size()) break;  // it takes no more now
        client.out.pop_front();
        client.sentOfFront = 0;
    }
    // Writable watching stays on only while frames remain, which turns it off once the queue has
    // drained.
    const bool waiting = !client.closing && !client.out.empty();
    if (waiting != client.watchingWritable) {
        client.watchingWritable = waiting;
        client.connection->watchWritable(waiting);
    }
}

// Nothing is freed here; removeClosed destroys the client and its connection once the outermost
// call ends.
void ServiceHub::close(Client& client) {
    if (client.closing) return;
    client.closing = true;
    client.connection->watchReadable(false);
    if (client.watchingWritable) client.connection->watchWritable(false);
    client.watchingWritable = false;
}

void ServiceHub::resumeReading() {
    for (auto& [id, client] : clients_) {
        if (client->closing || !client->readingPaused) continue;
        client->readingPaused = false;
        client->connection->watchReadable(true);
    }
}

// Erasing the unique_ptr destroys the Client, and with it its connection and its queued frames.
void ServiceHub::removeClosed() {
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->second->closing)
            it = clients_.erase(it);
        else
            ++it;
    }
}

}  // namespace tarnwick
