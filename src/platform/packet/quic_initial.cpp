#include "platform/packet/quic_initial.h"

#include <algorithm>
#include <cstring>

#include "platform/packet/client_hello.h"

namespace tarnwick {

namespace {

// The salt from which version 1 derives the Initial secrets.
constexpr std::uint8_t InitialSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                          0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

constexpr std::uint8_t LongHeaderBit = 0x80;
constexpr unsigned InitialType = 0;
constexpr unsigned RetryType = 3;
constexpr std::size_t SampleBytes = 16;
constexpr std::uint64_t MaxVarint = (std::uint64_t{1} << 62) - 1;

constexpr std::uint64_t PaddingFrame = 0x00;
constexpr std::uint64_t PingFrame = 0x01;
constexpr std::uint64_t AckFrame = 0x02;
constexpr std::uint64_t AckEcnFrame = 0x03;
constexpr std::uint64_t CryptoFrame = 0x06;
constexpr std::uint64_t ConnectionCloseFrame = 0x1c;

std::string_view asText(const std::uint8_t* bytes, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes), size};
}

// Bounds-checked reading of QUIC's fields.
class Reader {
public:
    explicit Reader(std::string_view bytes, std::size_t pos = 0) : bytes_(bytes), pos_(pos) {}

    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return bytes_.size() - pos_; }

    std::optional<std::uint64_t> number(std::size_t width) {
        if (remaining() < width) return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | byteAt(pos_ + i);
        pos_ += width;
        return value;
    }

    // A variable-length integer: the two high bits of the first byte give
    // its width, 1, 2, 4 or 8 bytes.
    std::optional<std::uint64_t> varint() {
        if (remaining() == 0) return std::nullopt;
        const std::size_t width = std::size_t{1} << (byteAt(pos_) >> 6);
        auto value = number(width);
        if (!value) return std::nullopt;
        return *value & ((std::uint64_t{1} << (8 * width - 2)) - 1);  // without the width bits
    }

    std::optional<std::string_view> bytes(std::uint64_t count) {
        if (count > remaining()) return std::nullopt;
        std::string_view out = bytes_.substr(pos_, static_cast<std::size_t>(count));
        pos_ += static_cast<std::size_t>(count);
        return out;
    }

private:
    std::uint8_t byteAt(std::size_t i) const { return static_cast<std::uint8_t>(bytes_[i]); }

    std::string_view bytes_;
    std::size_t pos_;
};

// HKDF-Expand-Label of TLS 1.3 with an empty context, for at most one
// SHA-256 output.
bool expandLabel(const QuicCrypto& crypto, std::string_view secret, std::string_view label,
                 std::uint8_t* out, std::size_t length) {
    std::string info;
    info.push_back(static_cast<char>(length >> 8));
    info.push_back(static_cast<char>(length & 0xff));
    info.push_back(static_cast<char>(6 + label.size()));
    info.append("tls13 ");
    info.append(label);
    info.push_back('\0');  // context
    info.push_back('\1');  // the counter of the first output block
    Sha256Digest block;
    if (length > block.size() || !crypto.hmacSha256(secret, info, block)) return false;
    std::memcpy(out, block.data(), length);
    return true;
}

// The full packet number nearest to the one expected after `largest`
// whose low bits are `truncated`.
std::uint64_t decodePacketNumber(std::optional<std::uint64_t> largest, std::uint64_t truncated,
                                 std::size_t width) {
    const std::uint64_t expected = largest ? *largest + 1 : 0;
    const std::uint64_t window = std::uint64_t{1} << (8 * width);
    const std::uint64_t half = window / 2;
    std::uint64_t candidate = (expected & ~(window - 1)) | truncated;
    if (candidate + half <= expected && candidate < (std::uint64_t{1} << 62) - window) return candidate + window;
    if (candidate > expected + half && candidate >= window) return candidate - window;
    return candidate;
}

// Steps over an ACK frame after its type.
bool skipAck(Reader& r, bool withEcn) {
    auto largest = r.varint();
    auto delay = largest ? r.varint() : std::nullopt;
    auto ranges = delay ? r.varint() : std::nullopt;
    auto first = ranges ? r.varint() : std::nullopt;
    if (!first) return false;
    // Each further range takes two integers of one byte at least, so the
    // count cannot run past the payload.
    for (std::uint64_t i = 0; i < *ranges; ++i)
        if (!r.varint() || !r.varint()) return false;
    if (withEcn)
        for (int i = 0; i < 3; ++i)
            if (!r.varint()) return false;
    return true;
}

}  // namespace

std::optional<QuicInitialKeys> clientInitialKeys(std::string_view destinationId, const QuicCrypto& crypto) {
    Sha256Digest initialSecret;
    if (!crypto.hmacSha256(asText(InitialSaltV1, sizeof InitialSaltV1), destinationId, initialSecret))
        return std::nullopt;
    Sha256Digest clientSecret;
    if (!expandLabel(crypto, asText(initialSecret.data(), initialSecret.size()), "client in", clientSecret.data(),
                     clientSecret.size()))
        return std::nullopt;
    const std::string_view secret = asText(clientSecret.data(), clientSecret.size());
    QuicInitialKeys keys;
    if (!expandLabel(crypto, secret, "quic key", keys.key.data(), keys.key.size()) ||
        !expandLabel(crypto, secret, "quic iv", keys.iv.data(), keys.iv.size()) ||
        !expandLabel(crypto, secret, "quic hp", keys.headerKey.data(), keys.headerKey.size()))
        return std::nullopt;
    return keys;
}

std::optional<std::vector<QuicCryptoPiece>> readInitialFrames(std::string_view payload) {
    if (payload.empty()) return std::nullopt;
    std::vector<QuicCryptoPiece> pieces;
    Reader r(payload);
    while (r.remaining() > 0) {
        auto type = r.varint();
        if (!type) return std::nullopt;
        switch (*type) {
            case PaddingFrame:
            case PingFrame:
                break;
            case AckFrame:
            case AckEcnFrame:
                if (!skipAck(r, *type == AckEcnFrame)) return std::nullopt;
                break;
            case CryptoFrame: {
                auto offset = r.varint();
                auto length = offset ? r.varint() : std::nullopt;
                auto data = length ? r.bytes(*length) : std::nullopt;
                if (!data || *offset + *length > MaxVarint) return std::nullopt;
                pieces.push_back({*offset, *data});
                break;
            }
            case ConnectionCloseFrame: {
                auto error = r.varint();
                auto frameType = error ? r.varint() : std::nullopt;
                auto reasonLength = frameType ? r.varint() : std::nullopt;
                if (!reasonLength || !r.bytes(*reasonLength)) return std::nullopt;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return pieces;
}

QuicClientHelloReader::PacketResult QuicClientHelloReader::readPacket(std::string_view datagram, std::size_t& pos) {
    const std::size_t start = pos;
    Reader r(datagram, pos);
    auto first = r.number(1);
    if (!first || !(*first & LongHeaderBit)) return PacketResult::NotInitial;
    auto version = r.number(4);
    if (!version || *version != QuicVersion1) return PacketResult::Unreadable;
    const unsigned type = (*first >> 4) & 3;

    auto idLength = r.number(1);
    auto destinationId = idLength && *idLength <= MaxQuicConnectionIdBytes ? r.bytes(*idLength) : std::nullopt;
    auto sourceLength = destinationId ? r.number(1) : std::nullopt;
    auto sourceId = sourceLength && *sourceLength <= MaxQuicConnectionIdBytes ? r.bytes(*sourceLength) : std::nullopt;
    if (!sourceId || type == RetryType) return PacketResult::Unreadable;
    if (type == InitialType) {
        auto tokenLength = r.varint();
        if (!tokenLength || !r.bytes(*tokenLength)) return PacketResult::Unreadable;
    }
    auto length = r.varint();
    if (!length || *length > r.remaining()) return PacketResult::Unreadable;
    const std::size_t numberAt = r.pos();
    const std::size_t end = numberAt + static_cast<std::size_t>(*length);
    if (type != InitialType) {
        pos = end;  // a 0-RTT or Handshake packet: not read, only stepped over
        return PacketResult::NotInitial;
    }

    if (!keys_) {
        keys_ = clientInitialKeys(*destinationId, crypto_);
        if (!keys_) return PacketResult::Unreadable;
        destinationId_.assign(*destinationId);
    } else if (*destinationId != destinationId_) {
        return PacketResult::Unreadable;  // another connection's keys
    }

    // Header protection: a mask made from a sample of the ciphertext hides
    // the low bits of the first byte and the packet number.
    if (numberAt + 4 + SampleBytes > end) return PacketResult::Unreadable;
    AesBlock sample;
    std::memcpy(sample.data(), datagram.data() + numberAt + 4, SampleBytes);
    AesBlock mask;
    if (!crypto_.aes128Block(keys_->headerKey, sample, mask)) return PacketResult::Unreadable;
    std::string header(datagram.substr(start, numberAt - start));
    header[0] = static_cast<char>(*first ^ (mask[0] & 0x0f));
    const std::size_t numberBytes = (static_cast<std::uint8_t>(header[0]) & 0x03) + 1;
    std::uint64_t truncated = 0;
    for (std::size_t i = 0; i < numberBytes; ++i) {
        const auto byte = static_cast<std::uint8_t>(static_cast<std::uint8_t>(datagram[numberAt + i]) ^ mask[1 + i]);
        header.push_back(static_cast<char>(byte));
        truncated = (truncated << 8) | byte;
    }
    const std::uint64_t packetNumber = decodePacketNumber(largestPacketNumber_, truncated, numberBytes);

    GcmNonce nonce = keys_->iv;
    for (std::size_t i = 0; i < 8; ++i)
        nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(packetNumber >> (8 * i));
    std::string payload;
    const std::size_t sealedAt = numberAt + numberBytes;
    if (!crypto_.aes128GcmOpen(keys_->key, nonce, header, datagram.substr(sealedAt, end - sealedAt), payload))
        return PacketResult::Unreadable;
    // The two reserved bits, now unprotected, must be zero.
    if (static_cast<std::uint8_t>(header[0]) & 0x0c) return PacketResult::Unreadable;

    auto pieces = readInitialFrames(payload);
    if (!pieces) return PacketResult::Unreadable;
    for (const QuicCryptoPiece& piece : *pieces)
        if (!addCrypto(piece)) return PacketResult::TooMuch;
    if (!largestPacketNumber_ || packetNumber > *largestPacketNumber_) largestPacketNumber_ = packetNumber;
    pos = end;
    return PacketResult::Read;
}

bool QuicClientHelloReader::addCrypto(const QuicCryptoPiece& piece) {
    if (piece.bytes.empty()) return true;
    if (piece.offset > maxCryptoBytes_ || piece.bytes.size() > maxCryptoBytes_ - piece.offset) return false;
    const std::uint64_t begin = piece.offset;
    const std::uint64_t end = begin + piece.bytes.size();
    if (stream_.size() < end) stream_.resize(static_cast<std::size_t>(end));
    stream_.replace(static_cast<std::size_t>(begin), piece.bytes.size(), piece.bytes);

    // Merge [begin, end) into the sorted, separate ranges held.
    auto at = std::lower_bound(received_.begin(), received_.end(), std::make_pair(begin, begin));
    if (at != received_.begin() && std::prev(at)->second >= begin) --at;
    std::uint64_t mergedBegin = begin;
    std::uint64_t mergedEnd = end;
    auto last = at;
    while (last != received_.end() && last->first <= mergedEnd) {
        mergedBegin = std::min(mergedBegin, last->first);
        mergedEnd = std::max(mergedEnd, last->second);
        ++last;
    }
    at = received_.erase(at, last);
    received_.insert(at, {mergedBegin, mergedEnd});
    return true;
}

std::uint64_t QuicClientHelloReader::contiguousBytes() const {
    if (received_.empty() || received_.front().first != 0) return 0;
    return received_.front().second;
}

QuicHelloStatus QuicClientHelloReader::add(std::string_view datagram) {
    if (status_ == QuicHelloStatus::Complete || status_ == QuicHelloStatus::Unreadable) return status_;

    std::size_t pos = 0;
    // The first packet decides what the datagram is.
    switch (readPacket(datagram, pos)) {
        case PacketResult::NotInitial:
            return QuicHelloStatus::NotInitial;
        case PacketResult::Unreadable:
        case PacketResult::TooMuch:
            return status_ = QuicHelloStatus::Unreadable;
        case PacketResult::Read:
            break;
    }
    // Packets coalesced behind it: Initial packets are read, others are
    // stepped over, and whatever cannot be read ends the datagram, as it
    // would for the server. Only more crypto bytes than allowed spoil it.
    while (pos < datagram.size()) {
        const std::size_t before = pos;
        PacketResult next = readPacket(datagram, pos);
        if (next == PacketResult::TooMuch) return status_ = QuicHelloStatus::Unreadable;
        if (next == PacketResult::Unreadable || pos == before) break;
    }

    const std::uint64_t whole = contiguousBytes();
    ClientHelloInfo hello = parseClientHelloMessage(std::string_view(stream_).substr(0, static_cast<std::size_t>(whole)));
    switch (hello.status) {
        case ClientHelloStatus::Complete:
            serverName_ = std::move(hello.serverName);
            status_ = QuicHelloStatus::Complete;
            break;
        case ClientHelloStatus::NotClientHello:
            status_ = QuicHelloStatus::Unreadable;
            break;
        case ClientHelloStatus::Incomplete:
            break;
    }
    return status_;
}

}  // namespace tarnwick
