#pragma once

// Reading the server name out of the Initial packets with which a QUIC
// client opens a connection. An Initial packet is protected with keys that
// follow from its destination connection id, so any observer can remove the
// protection; its CRYPTO frames carry the TLS ClientHello, which may be
// spread over several frames, in any order, and over several packets.
// Pure: the cryptographic primitives come from the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/packet/quic_crypto.h"

namespace tarnwick {

inline constexpr std::uint32_t QuicVersion1 = 0x00000001;
inline constexpr std::size_t MaxQuicConnectionIdBytes = 20;
// The crypto stream bytes one connection may hold while its hello is read.
inline constexpr std::size_t DefaultMaxQuicCryptoBytes = 16 * 1024;

// The client's keys for Initial packets.
struct QuicInitialKeys {
    Aes128Key key{};
    GcmNonce iv{};
    Aes128Key headerKey{};
};

// The keys of a connection whose client chose `destinationId`, or nothing
// when the crypto library failed.
std::optional<QuicInitialKeys> clientInitialKeys(std::string_view destinationId, const QuicCrypto& crypto);

// One CRYPTO frame: `bytes` belong at `offset` of the crypto stream.
struct QuicCryptoPiece {
    std::uint64_t offset = 0;
    std::string_view bytes;  // points into the payload
};

// The CRYPTO frames of a decrypted Initial payload, in frame order. Nothing
// when the payload is empty, a frame is cut short, or a frame may not stand
// in an Initial packet (only PADDING, PING, ACK, CRYPTO and
// CONNECTION_CLOSE may).
std::optional<std::vector<QuicCryptoPiece>> readInitialFrames(std::string_view payload);

enum class QuicHelloStatus {
    NotInitial,  // the datagram does not begin with a client Initial packet
    Unreadable,  // an Initial that cannot be read: unknown version, damage,
                 // failed decryption, a forbidden frame, no ClientHello,
                 // or more crypto bytes than allowed
    Incomplete,  // read; the ClientHello needs more packets
    Complete,    // the whole ClientHello was read
};

// The Initial packets of one connection, datagram by datagram, until its
// ClientHello is whole.
class QuicClientHelloReader {
public:
    explicit QuicClientHelloReader(const QuicCrypto& crypto, std::size_t maxCryptoBytes = DefaultMaxQuicCryptoBytes)
        : crypto_(crypto), maxCryptoBytes_(maxCryptoBytes) {}

    // One UDP payload sent by the client. Packets coalesced behind the first
    // are read when they are Initial packets of the same connection and
    // stepped over otherwise. A datagram that is NotInitial changes nothing;
    // after Complete or Unreadable the status stays.
    QuicHelloStatus add(std::string_view datagram);

    QuicHelloStatus status() const { return status_; }
    // The host name of the hello's server_name extension (see
    // parseClientHello); empty when it has none. Complete only.
    const std::string& serverName() const { return serverName_; }
    // The destination connection id the client chose, which names the
    // connection attempt; empty before an Initial was read.
    const std::string& destinationId() const { return destinationId_; }
    std::size_t cryptoBytesHeld() const { return stream_.size(); }

private:
    enum class PacketResult { Read, NotInitial, Unreadable, TooMuch };
    PacketResult readPacket(std::string_view datagram, std::size_t& pos);
    bool addCrypto(const QuicCryptoPiece& piece);
    std::uint64_t contiguousBytes() const;

    const QuicCrypto& crypto_;
    std::size_t maxCryptoBytes_;
    QuicHelloStatus status_ = QuicHelloStatus::Incomplete;
    std::string destinationId_;
    std::optional<QuicInitialKeys> keys_;
    std::optional<std::uint64_t> largestPacketNumber_;
    std::string stream_;  // the crypto stream up to the furthest byte received
    std::vector<std::pair<std::uint64_t, std::uint64_t>> received_;  // [begin, end), sorted, apart
    std::string serverName_;
};

}  // namespace tarnwick
