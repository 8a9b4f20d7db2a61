#include "platform/packet/client_hello.h"

#include <cstdint>
#include <optional>

namespace tarnwick {

namespace {

constexpr std::uint8_t HandshakeRecord = 0x16;
constexpr std::uint8_t ClientHelloType = 0x01;
constexpr std::uint16_t ServerNameExtension = 0x0000;
constexpr std::uint8_t HostNameType = 0x00;
constexpr std::size_t RecordHeaderBytes = 5;
// A record may carry at most 2^14 bytes of plaintext; allow the expansion
// the protocol tolerates before calling the record malformed.
constexpr std::size_t MaxRecordBytes = 16384 + 2048;
constexpr std::size_t MaxHostNameBytes = 253;

// Bounds-checked reading over a byte range.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    std::size_t remaining() const { return bytes_.size() - pos_; }

    std::optional<std::uint32_t> number(std::size_t width) {
        if (remaining() < width) return std::nullopt;
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value = (value << 8) | static_cast<std::uint8_t>(bytes_[pos_ + i]);
        pos_ += width;
        return value;
    }

    std::optional<std::string_view> bytes(std::size_t count) {
        if (remaining() < count) return std::nullopt;
        std::string_view out = bytes_.substr(pos_, count);
        pos_ += count;
        return out;
    }

    // A field preceded by its length in `width` bytes.
    std::optional<std::string_view> vector(std::size_t width) {
        auto length = number(width);
        if (!length) return std::nullopt;
        return bytes(*length);
    }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

bool isHostNameByte(unsigned char c) {
    // Letters, digits, '-', '.', '_' and, for internationalised names that
    // were not converted, bytes above 0x7f. No blank, control byte or
    // separator that could end the header it is put into.
    if (c >= 0x80) return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c == '-' || c == '.' || c == '_';
}

std::string acceptableHostName(std::string_view name) {
    if (name.empty() || name.size() > MaxHostNameBytes) return {};
    for (char c : name)
        if (!isHostNameByte(static_cast<unsigned char>(c))) return {};
    return std::string(name);
}

// The server name from the body of a complete ClientHello, or nothing when
// the body is malformed.
std::optional<std::string> serverNameOf(std::string_view body) {
    Reader r(body);
    if (!r.bytes(2) || !r.bytes(32)) return std::nullopt;  // version, random
    if (!r.vector(1)) return std::nullopt;                 // session id
    if (!r.vector(2)) return std::nullopt;                 // cipher suites
    if (!r.vector(1)) return std::nullopt;                 // compression methods
    if (r.remaining() == 0) return std::string();          // no extensions at all
    auto extensions = r.vector(2);
    if (!extensions) return std::nullopt;

    Reader ext(*extensions);
    while (ext.remaining() > 0) {
        auto type = ext.number(2);
        auto data = type ? ext.vector(2) : std::nullopt;
        if (!data) return std::nullopt;
        if (*type != ServerNameExtension) continue;

        Reader sni(*data);
        auto list = sni.vector(2);
        if (!list) return std::nullopt;
        Reader names(*list);
        while (names.remaining() > 0) {
            auto nameType = names.number(1);
            auto name = nameType ? names.vector(2) : std::nullopt;
            if (!name) return std::nullopt;
            if (*nameType == HostNameType) return acceptableHostName(*name);
        }
        return std::string();
    }
    return std::string();
}

}  // namespace

ClientHelloInfo parseClientHello(std::string_view stream) {
    ClientHelloInfo info;
    if (stream.empty()) {
        info.status = ClientHelloStatus::Incomplete;
        return info;
    }

    // Collect the handshake bytes out of the records, record by record.
    std::string handshake;
    std::size_t pos = 0;
    std::optional<std::size_t> messageBytes;  // 4 + the handshake length, once known
    while (!messageBytes || handshake.size() < *messageBytes) {
        std::string_view rest = stream.substr(pos);
        // Check what is there of the record header before asking for more.
        if (!rest.empty() && static_cast<std::uint8_t>(rest[0]) != HandshakeRecord) return info;
        if (rest.size() >= 2 && rest[1] != 0x03) return info;  // protocol major version
        if (rest.size() < RecordHeaderBytes) {
            info.status = ClientHelloStatus::Incomplete;
            return info;
        }
        std::size_t recordLength = (static_cast<std::uint8_t>(rest[3]) << 8) |
                                   static_cast<std::uint8_t>(rest[4]);
        if (recordLength == 0 || recordLength > MaxRecordBytes) return info;
        std::string_view fragment = rest.substr(RecordHeaderBytes, recordLength);
        handshake.append(fragment);
        pos += RecordHeaderBytes + fragment.size();

        if (!messageBytes && !handshake.empty() &&
            static_cast<std::uint8_t>(handshake[0]) != ClientHelloType)
            return info;
        if (!messageBytes && handshake.size() >= 4) {
            std::size_t length = (static_cast<std::uint8_t>(handshake[1]) << 16) |
                                 (static_cast<std::uint8_t>(handshake[2]) << 8) |
                                 static_cast<std::uint8_t>(handshake[3]);
            if (length > MaxClientHelloBytes) return info;
            messageBytes = 4 + length;
        }
        if (fragment.size() < recordLength && (!messageBytes || handshake.size() < *messageBytes)) {
            info.status = ClientHelloStatus::Incomplete;  // the record goes on in the next segment
            return info;
        }
    }

    return parseClientHelloMessage(handshake);
}

ClientHelloInfo parseClientHelloMessage(std::string_view handshake) {
    ClientHelloInfo info;
    if (!handshake.empty() && static_cast<std::uint8_t>(handshake[0]) != ClientHelloType) return info;
    if (handshake.size() < 4) {
        info.status = ClientHelloStatus::Incomplete;
        return info;
    }
    std::size_t length = (static_cast<std::uint8_t>(handshake[1]) << 16) |
                         (static_cast<std::uint8_t>(handshake[2]) << 8) |
                         static_cast<std::uint8_t>(handshake[3]);
    if (length > MaxClientHelloBytes) return info;
    if (handshake.size() - 4 < length) {
        info.status = ClientHelloStatus::Incomplete;
        return info;
    }
    auto name = serverNameOf(handshake.substr(4, length));
    if (!name) return info;
    info.status = ClientHelloStatus::Complete;
    info.serverName = std::move(*name);
    return info;
}

std::string tlsRequestText(std::string_view serverName) {
    if (serverName.empty()) return {};
    std::string text = "TLS\r\nHost: ";
    text.append(serverName);
    text.append("\r\n\r\n");
    return text;
}

std::string_view payloadText(std::string_view payload) {
    std::size_t zero = payload.find('\0');
    return zero == std::string_view::npos ? payload : payload.substr(0, zero);
}

}  // namespace tarnwick
