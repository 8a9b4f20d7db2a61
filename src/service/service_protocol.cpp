/*
 * Turns protocol messages into framed bytes and back. A frame is a 4-byte big-endian length of
 * what follows, then a version byte, a type byte and the fields. FieldWriter appends big-endian
 * integers and length-prefixed texts, and marks the message unsendable instead of writing an
 * oversized text or one holding a NUL; encodeMessage then returns an empty string. MessageReader
 * gathers bytes in kept_ until the frame is whole, checks its length, version and type against the
 * receiver, and lets FieldReader decode the body, keeping the first fault; after a fault the
 * reader gives only that fault. wireText cuts text to a byte limit at a UTF-8 character start.
 */
#include "service/service_protocol.h"

#include <initializer_list>

namespace tarnwick {

namespace {

// Appends fields in the wire's form.
class FieldWriter {
public:
    explicit FieldWriter(std::string& out) : out_(out) {}

    void u8(std::uint8_t value) { out_.push_back(static_cast<char>(value)); }
    // Most significant byte first: 258 is written as 00 00 01 02.
    void u32(std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(value >> shift));
    }
    void u64(std::uint64_t value) {
        for (int shift = 56; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(value >> shift));
    }
    void flag(bool value) { u8(value ? 1 : 0); }
    void kind(ListKind value) { u8(static_cast<std::uint8_t>(value)); }
    // A text is a 4-byte length followed by its bytes, with no terminator.
    void text(std::string_view value) {
        if (value.size() > MaxServiceMessageBytes || value.find('\0') != std::string_view::npos) {
            unsendable_ = true;
            return;
        }
        u32(static_cast<std::uint32_t>(value.size()));
        out_.append(value);
    }
    // A list is a 4-byte count followed by each text.
    void texts(const std::vector<std::string>& values) {
        if (values.size() > MaxServiceMessageBytes) {
            unsendable_ = true;
            return;
        }
        u32(static_cast<std::uint32_t>(values.size()));
        for (const std::string& value : values) text(value);
    }

    bool unsendable() const { return unsendable_; }

private:
    std::string& out_;
    bool unsendable_ = false;
};

// Takes fields from the front of one message's body. The first fault stays.
class FieldReader {
public:
    explicit FieldReader(std::string_view body) : rest_(body) {}

    // After a fault, every field reads as 0 and nothing more is taken.
    std::uint8_t u8() {
        if (!take(1)) return 0;
        return static_cast<std::uint8_t>(taken_[0]);
    }
    std::uint32_t u32() {
        if (!take(4)) return 0;
        std::uint32_t value = 0;
        for (char c : taken_) value = (value << 8) | static_cast<std::uint8_t>(c);
        return value;
    }
    std::uint64_t u64() {
        if (!take(8)) return 0;
        std::uint64_t value = 0;
        for (char c : taken_) value = (value << 8) | static_cast<std::uint8_t>(c);
        return value;
    }
    // Only 0 and 1 are valid; 2 sets BadValue, and it reads as false.
    bool flag() {
        const std::uint8_t value = u8();
        if (value > 1) bad(ReadFault::BadValue);
        return value == 1;
    }
    // 1 is White and 2 is Black; any other byte sets BadValue.
    ListKind kind() {
        const std::uint8_t value = u8();
        if (fault_ == ReadFault::None && value != 1 && value != 2) bad(ReadFault::BadValue);
        return value == 1 ? ListKind::White : ListKind::Black;
    }
    std::string text() {
        const std::uint32_t length = u32();
        // A length beyond the remaining bytes sets Truncated, and the text reads as empty.
        if (!take(length)) return {};
        if (taken_.find('\0') != std::string_view::npos) bad(ReadFault::BadValue);
        return std::string(taken_);
    }
    std::vector<std::string> texts() {
        const std::uint32_t count = u32();
        std::vector<std::string> values;
        // Each text takes at least its length field: a count beyond that
        // cannot be there, whatever it claims.
        if (count > rest_.size() / 4) {
            bad(ReadFault::Truncated);
            return values;
        }
        values.reserve(count);
        // The loop stops at the first fault instead of reading further empty texts.
        for (std::uint32_t i = 0; i < count && fault_ == ReadFault::None; ++i) values.push_back(text());
        return values;
    }
    template <typename Enum>
    Enum oneOf(std::initializer_list<Enum> allowed) {
        const std::uint8_t value = u8();
        for (Enum e : allowed)
            if (static_cast<std::uint8_t>(e) == value) return e;
        bad(ReadFault::BadValue);
        return *allowed.begin();
    }

    void bad(ReadFault fault) {
        if (fault_ == ReadFault::None) fault_ = fault;
    }
    // The fault once every field has been taken.
    ReadFault finish() {
        if (fault_ == ReadFault::None && !rest_.empty()) fault_ = ReadFault::TrailingBytes;
        return fault_;
    }

private:
    // taken_ views the body and is replaced by the next take, so each field reads it at once.
    bool take(std::size_t count) {
        if (fault_ != ReadFault::None) return false;
        if (count > rest_.size()) {
            fault_ = ReadFault::Truncated;
            return false;
        }
        taken_ = rest_.substr(0, count);
        rest_.remove_prefix(count);
        return true;
    }

    std::string_view rest_;
    std::string_view taken_;
    ReadFault fault_ = ReadFault::None;
};

void writeFields(FieldWriter& w, const Hello& m) { w.u8(m.version); }
void writeFields(FieldWriter& w, const HelloAnswer& m) {
    w.u8(static_cast<std::uint8_t>(m.verdict));
    w.u8(m.serviceVersion);
    w.text(m.message);
}
void writeFields(FieldWriter& w, const ServiceState& m) {
    w.text(m.startupFault);
    w.text(m.dataDate);
    w.flag(m.autostart);
    w.flag(m.updateNotice);
}
void writeFields(FieldWriter& w, const LogRow& m) {
    w.text(m.time);
    w.text(m.caller);
    w.text(m.content);
    w.text(m.status);
    w.text(m.host);
    w.flag(m.byPath);
}
void writeFields(FieldWriter& w, const ListContent& m) {
    w.kind(m.kind);
    w.u64(m.revision);
    w.u32(m.total);
    w.u32(m.first);
    w.texts(m.entries);
}
void writeFields(FieldWriter& w, const AddEntry& m) {
    w.u32(m.request);
    w.kind(m.kind);
    w.text(m.text);
}
void writeFields(FieldWriter& w, const ModifyEntry& m) {
    w.u32(m.request);
    w.kind(m.kind);
    w.u32(m.position);
    w.text(m.text);
    w.text(m.newText);
}
void writeFields(FieldWriter& w, const DeleteEntry& m) {
    w.u32(m.request);
    w.kind(m.kind);
    w.u32(m.position);
    w.text(m.text);
}
void writeFields(FieldWriter& w, const PutHostOn& m) {
    w.u32(m.request);
    w.kind(m.kind);
    w.text(m.host);
}
void writeFields(FieldWriter& w, const ChangeSetting& m) {
    w.u32(m.request);
    w.u8(static_cast<std::uint8_t>(m.setting));
    w.flag(m.on);
}
void writeFields(FieldWriter& w, const OperationAnswer& m) {
    w.u32(m.request);
    w.u8(static_cast<std::uint8_t>(m.outcome));
}

ServiceMessage readFields(FieldReader& r, MessageType type) {
    switch (type) {
        case MessageType::Hello: {
            Hello m;
            m.version = r.u8();
            return m;
        }
        case MessageType::HelloAnswer: {
            HelloAnswer m;
            // Any verdict but Accepted is a refusal, also one this version
            // does not know.
            m.verdict = static_cast<HelloVerdict>(r.u8());
            m.serviceVersion = r.u8();
            m.message = r.text();
            return m;
        }
        case MessageType::ServiceState: {
            ServiceState m;
            m.startupFault = r.text();
            m.dataDate = r.text();
            m.autostart = r.flag();
            m.updateNotice = r.flag();
            return m;
        }
        case MessageType::LogRow: {
            LogRow m;
            m.time = r.text();
            m.caller = r.text();
            m.content = r.text();
            m.status = r.text();
            m.host = r.text();
            m.byPath = r.flag();
            return m;
        }
        case MessageType::ListContent: {
            ListContent m;
            m.kind = r.kind();
            m.revision = r.u64();
            m.total = r.u32();
            m.first = r.u32();
            m.entries = r.texts();
            // first is checked first, so total - first cannot wrap. For example, total 10, first 8
            // and three entries sets BadValue.
            if (m.first > m.total || m.entries.size() > m.total - m.first) r.bad(ReadFault::BadValue);
            return m;
        }
        case MessageType::AddEntry: {
            AddEntry m;
            m.request = r.u32();
            m.kind = r.kind();
            m.text = r.text();
            return m;
        }
        case MessageType::ModifyEntry: {
            ModifyEntry m;
            m.request = r.u32();
            m.kind = r.kind();
            m.position = r.u32();
            m.text = r.text();
            m.newText = r.text();
            return m;
        }
        case MessageType::DeleteEntry: {
            DeleteEntry m;
            m.request = r.u32();
            m.kind = r.kind();
            m.position = r.u32();
            m.text = r.text();
            return m;
        }
        case MessageType::PutHostOn: {
            PutHostOn m;
            m.request = r.u32();
            m.kind = r.kind();
            m.host = r.text();
            return m;
        }
        case MessageType::ChangeSetting: {
            ChangeSetting m;
            m.request = r.u32();
            m.setting = r.oneOf({ServiceSetting::Autostart, ServiceSetting::UpdateNotice});
            m.on = r.flag();
            return m;
        }
        case MessageType::OperationAnswer: {
            OperationAnswer m;
            m.request = r.u32();
            m.outcome = r.oneOf({OperationOutcome::Done, OperationOutcome::EntryChanged, OperationOutcome::EmptyEntry,
                                 OperationOutcome::EntryTooLong, OperationOutcome::SaveFailed,
                                 OperationOutcome::AutostartNotProtected, OperationOutcome::Unavailable});
            return m;
        }
    }
    // Reached only for a type byte outside the enum; read has already filtered types through
    // takes.
    r.bad(ReadFault::WrongType);
    return Hello{};
}

// Whether `receiver` takes messages of this type byte.
bool takes(Receiver receiver, std::uint8_t type) {
    switch (static_cast<MessageType>(type)) {
        case MessageType::Hello:
        case MessageType::AddEntry:
        case MessageType::ModifyEntry:
        case MessageType::DeleteEntry:
        case MessageType::PutHostOn:
        case MessageType::ChangeSetting:
            return receiver == Receiver::Service;
        case MessageType::HelloAnswer:
        case MessageType::ServiceState:
        case MessageType::LogRow:
        case MessageType::ListContent:
        case MessageType::OperationAnswer:
            return receiver == Receiver::Window;
    }
    // A type byte outside the enum falls out of the switch and is taken by neither side.
    return false;
}

// The message each side reads whatever its version: the first one.
bool isGreeting(Receiver receiver, std::uint8_t type) {
    return type == static_cast<std::uint8_t>(receiver == Receiver::Service ? MessageType::Hello
                                                                           : MessageType::HelloAnswer);
}

// Needs at least 4 bytes; read calls it only after fill(4) has succeeded.
std::uint32_t lengthAt(std::string_view bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
    return value;
}

}  // namespace

MessageType messageType(const ServiceMessage& message) {
    // Type bytes start at 1, in the order of the variant's alternatives.
    return static_cast<MessageType>(message.index() + 1);
}

std::string encodeMessage(const ServiceMessage& message) {
    // Four placeholder bytes, overwritten with the length once the body is written.
    std::string out(4, '\0');
    FieldWriter w(out);
    w.u8(ServiceProtocolVersion);
    w.u8(static_cast<std::uint8_t>(messageType(message)));
    std::visit([&w](const auto& m) { writeFields(w, m); }, message);
    // The length counts the version and type bytes as well as the fields.
    const std::size_t length = out.size() - 4;
    // An empty result means the message cannot be sent; queue drops empty frames.
    if (w.unsendable() || length > MaxServiceMessageBytes) return {};
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(length >> (24 - 8 * i));
    return out;
}

std::string wireText(std::string_view text, std::size_t maxBytes) {
    // Everything from the first NUL on is dropped before the length is checked.
    text = text.substr(0, text.find('\0'));
    if (text.size() <= maxBytes) return std::string(text);
    std::size_t end = maxBytes;
    // Back off continuation bytes to the start of the character that the
    // cut would split.
    std::size_t backed = 0;
    // text[end] is in range, since end starts at maxBytes, which is below the size. For example,
    // with maxBytes 4 and "ab" followed by a 3-byte character, bytes 4 and 3 are continuation
    // bytes, so end backs off to 2 and the result is "ab".
    while (end > 0 && backed < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
        ++backed;
    }
    // Still on a continuation byte after three steps or at the start means the bytes are no valid
    // character there, so the cut stays at maxBytes.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = maxBytes;  // no character there to keep whole
    return std::string(text.substr(0, end));
}

// The fault is kept for every later call, and the buffer's memory is released.
ReadStep MessageReader::fail(ReadFault fault) {
    fault_ = fault;
    kept_.clear();
    kept_.shrink_to_fit();
    return {std::nullopt, fault};
}

ReadStep MessageReader::read(std::string_view& input) {
    if (fault_ != ReadFault::None) return {std::nullopt, fault_};

    // Takes bytes until `kept_` holds `count`; false when input ran out.
    auto fill = [&](std::size_t count) {
        if (kept_.size() >= count) return true;
        const std::size_t wanted = count - kept_.size();
        const std::size_t taken = wanted < input.size() ? wanted : input.size();
        kept_.append(input.substr(0, taken));
        input.remove_prefix(taken);
        return kept_.size() >= count;
    };

    // An empty step, with no message and no fault, means more bytes are needed.
    if (!fill(4)) return {};
    const std::uint32_t length = lengthAt(kept_);
    if (length > MaxServiceMessageBytes) return fail(ReadFault::TooLong);
    // A length below 2 cannot hold the version and type bytes.
    if (length < 2) return fail(ReadFault::Truncated);
    if (!fill(ServiceFrameHeaderBytes)) return {};
    const auto version = static_cast<std::uint8_t>(kept_[4]);
    const auto type = static_cast<std::uint8_t>(kept_[5]);
    // The greeting is parsed whatever its version, so the peer can answer a mismatch itself.
    if (!isGreeting(receiver_, type)) {
        if (version != ServiceProtocolVersion) return fail(ReadFault::UnknownVersion);
        if (!takes(receiver_, type)) return fail(ReadFault::WrongType);
    }
    // Reserves the whole frame once, instead of growing kept_ piece by piece.
    if (kept_.capacity() < 4 + length) kept_.reserve(4 + length);
    if (!fill(4 + static_cast<std::size_t>(length))) return {};

    FieldReader fields(std::string_view(kept_).substr(ServiceFrameHeaderBytes));
    ServiceMessage message = readFields(fields, static_cast<MessageType>(type));
    const ReadFault fault = fields.finish();
    if (fault != ReadFault::None) return fail(fault);
    // Clearing keeps the capacity for the next message; only fail releases it.
    kept_.clear();
    return {std::move(message), ReadFault::None};
}

}  // namespace tarnwick
