/*
 * Drives a window's side of the service connection. The constructor queues the hello and flushes
 * it. onReadable reads at most ReadBudgetBytes into the MessageReader, queues each whole message
 * in inbox_ and then handles them in order, while onWritable keeps pushing out_ until the
 * connection stops taking bytes. Each operation gets a request number, parks its callback in
 * waiting_ and goes out through send, and an OperationAnswer takes that callback back out. List
 * pieces gather per kind in incoming_ until the list is whole. Only end sets ended_: it runs once,
 * drops queued messages and callbacks, stops both watches and reports why.
 */
#include "service/service_session.h"

#include <algorithm>
#include <utility>

namespace tarnwick {

namespace {

// Size of the stack buffer that each receive fills, so the 64 KiB budget of one onReadable is four
// full chunks.
constexpr std::size_t ReadChunkBytes = 16 * 1024;

}  // namespace

ServiceSession::ServiceSession(std::unique_ptr<ServiceConnection> connection, SessionEvents events)
    : connection_(std::move(connection)), events_(std::move(events)) {
    // The hello is the first bytes queued, so it goes before any operation; flush sends what the
    // connection takes now and watches for writability for the rest.
    out_ = encodeMessage(Hello{});
    connection_->watchReadable(true);
    flush();
}

ServiceSession::~ServiceSession() {
    *alive_ = false;
    // Stops the event loop from calling back into a session that is being destroyed.
    if (connection_) {
        connection_->watchReadable(false);
        connection_->watchWritable(false);
    }
}

void ServiceSession::onReadable() {
    if (ended_) return;
    // Taken before any handler runs: if a handler destroys the session, alive_ goes with it and
    // this copy expires, so the loop below returns without touching members.
    const std::weak_ptr<bool> alive = alive_;
    std::size_t budget = ReadBudgetBytes;
    bool closed = false;
    bool unreadable = false;
    char chunk[ReadChunkBytes];
    while (budget > 0) {
        // Never asks for more than the budget left, so a flooding service gives up the thread
        // after about ReadBudgetBytes.
        const IoResult got = connection_->receive(chunk, std::min(sizeof chunk, budget));
        if (got.kind == IoResult::Kind::WouldBlock) break;
        if (got.kind == IoResult::Kind::Closed) {
            closed = true;
            break;
        }
        // The min keeps the subtraction from wrapping should the connection report more bytes than
        // were asked for.
        budget -= std::min(budget, got.bytes);
        std::string_view input(chunk, got.bytes);
        // One chunk may hold several messages or only part of one; the reader keeps a partial
        // message for the next chunk, so this runs until it gives nothing.
        for (;;) {
            ReadStep step = reader_.read(input);
            // A reader fault stays, so reading stops, but messages that were already whole are
            // still handled before the session ends.
            if (step.fault != ReadFault::None) {
                unreadable = true;
                break;
            }
            if (!step.message) break;
            inbox_.push_back(std::move(*step.message));
        }
        if (unreadable) break;
    }
    // What came before the close is handled first: a refusal is an answer
    // followed by the close. A handler may run a modal loop that reads and
    // handles the next messages itself, in order.
    while (!inbox_.empty() && !ended_) {
        ServiceMessage message = std::move(inbox_.front());
        inbox_.pop_front();
        handle(message);
        // A handler destroyed the session: no member may be touched, not even to end it.
        if (alive.expired()) return;
    }
    // At most one of these is set in one call; end does nothing when a handler already ended the
    // session, so a refusal stays the reported reason.
    if (unreadable) end(SessionEnd::Fault);
    if (closed) end(SessionEnd::Gone);
}

void ServiceSession::onWritable() {
    if (!ended_) flush();
}

void ServiceSession::flush() {
    while (!out_.empty()) {
        const IoResult sent = connection_->send(out_);
        if (sent.kind == IoResult::Kind::Closed) {
            // The service may have answered and closed before it read a
            // byte (a refusal): what it said is read, and then its close.
            out_.clear();
            break;
        }
        // A send that takes zero bytes is treated like a full buffer, so the loop cannot spin.
        if (sent.kind == IoResult::Kind::WouldBlock || sent.bytes == 0) break;
        out_.erase(0, sent.bytes);
    }
    // Writability is watched only while bytes wait, so onWritable is not called over and over with
    // nothing to send.
    connection_->watchWritable(!out_.empty());
}

void ServiceSession::send(const ServiceMessage& message, std::uint32_t request, Answer answer) {
    if (ended_) return;
    const std::string bytes = encodeMessage(message);
    if (bytes.empty()) {
        // Longer than a message may be: the service would answer that the
        // text is too long, and so does the window, without sending it.
        if (answer) answer(OperationOutcome::EntryTooLong);
        return;
    }
    // Registered before the bytes go out, so the answer always finds its callback; a refused send
    // above runs the answer at once, and its request number stays unused.
    waiting_[request] = std::move(answer);
    out_ += bytes;
    flush();
}

void ServiceSession::addEntry(ListKind kind, const std::string& text, Answer answer) {
    // Numbers count up from 1 within a session; the answer repeats the number, and handle finds
    // the callback by it.
    const std::uint32_t request = nextRequest_++;
    send(AddEntry{request, kind, text}, request, std::move(answer));
}

void ServiceSession::modifyEntry(ListKind kind, std::uint32_t position, const std::string& text,
                                 const std::string& newText, Answer answer) {
    const std::uint32_t request = nextRequest_++;
    send(ModifyEntry{request, kind, position, text, newText}, request, std::move(answer));
}

void ServiceSession::deleteEntry(ListKind kind, std::uint32_t position, const std::string& text, Answer answer) {
    const std::uint32_t request = nextRequest_++;
    send(DeleteEntry{request, kind, position, text}, request, std::move(answer));
}

void ServiceSession::putHostOn(ListKind kind, const std::string& host, Answer answer) {
    const std::uint32_t request = nextRequest_++;
    send(PutHostOn{request, kind, host}, request, std::move(answer));
}

void ServiceSession::changeSetting(ServiceSetting setting, bool on, Answer answer) {
    const std::uint32_t request = nextRequest_++;
    send(ChangeSetting{request, setting, on}, request, std::move(answer));
}

void ServiceSession::handle(ServiceMessage& message) {
    if (auto* answer = std::get_if<HelloAnswer>(&message)) {
        // A second hello answer is a fault.
        if (accepted_) return end(SessionEnd::Fault);
        if (answer->verdict != HelloVerdict::Accepted) return end(SessionEnd::Refused, answer->message);
        accepted_ = true;
        if (events_.accepted) events_.accepted();
        return;
    }
    // Everything else comes only after the service took the hello.
    if (!accepted_) return end(SessionEnd::Fault);
    if (auto* state = std::get_if<ServiceState>(&message)) {
        // The callback gets the stored copy, because the message's strings were just moved out.
        state_ = std::move(*state);
        if (events_.stateChanged) events_.stateChanged(*state_);
    } else if (auto* row = std::get_if<LogRow>(&message)) {
        if (events_.row) events_.row(*row);
    } else if (auto* piece = std::get_if<ListContent>(&message)) {
        takePiece(*piece);
    } else if (auto* answer = std::get_if<OperationAnswer>(&message)) {
        const auto found = waiting_.find(answer->request);
        if (found == waiting_.end()) return end(SessionEnd::Fault);  // nothing asked for it
        // Taken out of waiting_ before the call, so a callback that sends another operation or
        // nests a read sees the map without it.
        Answer call = std::move(found->second);
        waiting_.erase(found);
        if (call) call(answer->outcome);
    } else {
        end(SessionEnd::Fault);  // the reader takes nothing else
    }
}

void ServiceSession::takePiece(ListContent& piece) {
    Incoming& incoming = incoming_[index(piece.kind)];
    // Position 0 always starts the list afresh and drops any half-received one of that kind. For
    // example, a list of 5 sent as 3 and 2 entries: the second piece must bring first 3, the same
    // revision and a total of 5.
    if (piece.first == 0) {
        incoming = Incoming{piece.revision, piece.total, {}, true};
    } else if (!incoming.active || piece.revision != incoming.revision || piece.total != incoming.total ||
               piece.first != incoming.entries.size()) {
        // A piece that does not continue the list being sent.
        return end(SessionEnd::Fault);
    }
    for (std::string& entry : piece.entries) incoming.entries.push_back(std::move(entry));
    // More entries than announced is a fault; fewer wait for the next piece.
    if (incoming.entries.size() > incoming.total) return end(SessionEnd::Fault);
    if (incoming.entries.size() < incoming.total) return;
    incoming.active = false;
    (piece.kind == ListKind::White ? lists_.white : lists_.black) = std::move(incoming.entries);
    // Reset after the move so that the next list starts from a known empty vector.
    incoming.entries = {};
    haveList_[index(piece.kind)] = true;
    // Only now does lists() show the new content.
    if (events_.listChanged) events_.listChanged(piece.kind);
}

void ServiceSession::end(SessionEnd why, const std::string& message) {
    if (ended_) return;
    ended_ = true;
    // Queued messages and pending callbacks are dropped, so no answer runs after the end.
    inbox_.clear();
    waiting_.clear();
    connection_->watchReadable(false);
    connection_->watchWritable(false);
    if (events_.ended) events_.ended(why, message);
}

}  // namespace tarnwick
