#pragma once

// The messages between the service, which filters, and the windows that show
// and edit what it does, over a local stream connection.
//
// On the wire a message is its length (4 bytes, most significant first: the
// bytes that follow it), the protocol version (1 byte), the message type
// (1 byte), then its fields in order: integers most significant byte first,
// a flag as one byte 0 or 1, a list kind as one byte 1 (white) or 2
// (black), a text as its length (4 bytes) and its bytes (no zero byte), a
// list of texts as their count (4 bytes) and the texts.
//
// The hello and its answer keep their layout in every version, so that a
// window and a service of different versions can still tell each other so.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "data/custom_rule_store.h"

namespace tarnwick {

inline constexpr std::uint8_t ServiceProtocolVersion = 1;

// The most bytes of one message after its length field. Every message the
// two sides send fits: an operation names at most two entries, a row is cut
// to RowFieldBytes per column and the host to MaxEntryBytes, and a list goes
// in pieces (ListContent).
inline constexpr std::size_t MaxServiceMessageBytes = 64 * 1024;
// Length, version and type.
inline constexpr std::size_t ServiceFrameHeaderBytes = 6;

// The longest custom entry an operation may bring. No request head or hello
// longer than 16 KiB is read, so no longer host can be judged, and an entry
// matches a host only when it equals it or its "*." form.
inline constexpr std::size_t MaxEntryBytes = 16 * 1024;
// The longest time, caller, content and status of a row on the wire (the
// content is at most 1,024 bytes already).
inline constexpr std::size_t RowFieldBytes = 4 * 1024;

enum class MessageType : std::uint8_t {
    Hello = 1,            // window → service
    HelloAnswer = 2,      // service → window
    ServiceState = 3,     // service → window
    LogRow = 4,           // service → window
    ListContent = 5,      // service → window
    AddEntry = 6,         // window → service
    ModifyEntry = 7,      // window → service
    DeleteEntry = 8,      // window → service
    PutHostOn = 9,        // window → service
    ChangeSetting = 10,   // window → service
    OperationAnswer = 11, // service → window
};

// What the service says to a hello. A window reads any value other than
// Accepted as a refusal and shows the answer's message.
enum class HelloVerdict : std::uint8_t {
    Accepted = 0,
    NotPermitted = 1,    // neither root nor a member of the service's group
    OtherVersion = 2,    // the window speaks another protocol version
    TooManyWindows = 3,  // every place for a window is taken
};

// The service's answer to one operation.
enum class OperationOutcome : std::uint8_t {
    Done = 0,
    // The entry the operation names (its position and its text) is not
    // there any more: another window changed the list first. Nothing changed.
    EntryChanged = 1,
    EmptyEntry = 2,    // an empty text to add or to change to; nothing changed
    EntryTooLong = 3,  // a text longer than MaxEntryBytes; nothing changed
    // The change could not be saved. The lists and settings are as every
    // window is then told.
    SaveFailed = 4,
    // The setting is saved, but the machine's start entry was not written:
    // others than root can change the program.
    AutostartNotProtected = 5,
    // The service cannot change this now (its startup failed).
    Unavailable = 6,
};

enum class ServiceSetting : std::uint8_t {
    Autostart = 1,     // Config.ini "auto"
    UpdateNotice = 2,  // Config.ini "update"
};

// The first message of a window.
struct Hello {
    std::uint8_t version = ServiceProtocolVersion;
    bool operator==(const Hello&) const = default;
};

// The service's answer to a hello. Refused, the connection then closes.
struct HelloAnswer {
    HelloVerdict verdict = HelloVerdict::Accepted;
    std::uint8_t serviceVersion = ServiceProtocolVersion;
    // For a refusal: what the window shows, in the program's language.
    std::string message;
    bool operator==(const HelloAnswer&) const = default;
};

// What the service is: sent after the hello and again whenever it changes.
struct ServiceState {
    // The startup's failure message (the database's damage, the interception
    // that could not start); empty while the service filters.
    std::string startupFault;
    std::string dataDate;  // the built-in database's date
    bool autostart = false;
    bool updateNotice = true;
    bool operator==(const ServiceState&) const = default;
};

// One decided row, as the service wrote it.
struct LogRow {
    std::string time;
    std::string caller;
    std::string content;
    std::string status;
    // The host the rules judged (without port and trailing dot), also for a
    // row that shows a path, and whether an ad file pattern decided.
    std::string host;
    bool byPath = false;
    bool operator==(const LogRow&) const = default;
};

// A piece of one custom list: its entries from position `first` (counted
// from 0) on, of a list of `total` entries at `revision`. A list goes as
// pieces in order, the first at position 0; an empty list is one piece
// without entries. Entries longer than MaxEntryBytes go cut to it
// (wireText), and operations name them in that form.
struct ListContent {
    ListKind kind = ListKind::White;
    std::uint64_t revision = 0;  // grows with every change of that list
    std::uint32_t total = 0;
    std::uint32_t first = 0;
    std::vector<std::string> entries;
    bool operator==(const ListContent&) const = default;
};

// Operations. Each carries a number of the window's choosing that the
// answer repeats. An entry is named by its position (from 0) and its text.
struct AddEntry {
    std::uint32_t request = 0;
    ListKind kind = ListKind::White;
    std::string text;  // goes at the end of the list
    bool operator==(const AddEntry&) const = default;
};

struct ModifyEntry {
    std::uint32_t request = 0;
    ListKind kind = ListKind::White;
    std::uint32_t position = 0;
    std::string text;     // the entry as the window shows it
    std::string newText;
    bool operator==(const ModifyEntry&) const = default;
};

struct DeleteEntry {
    std::uint32_t request = 0;
    ListKind kind = ListKind::White;
    std::uint32_t position = 0;
    std::string text;
    bool operator==(const DeleteEntry&) const = default;
};

// Allow or block a site from a log row: the host goes onto `kind` (unless
// an entry there matches it already) and every entry of the other list that
// matches it goes off, as one change of both lists.
struct PutHostOn {
    std::uint32_t request = 0;
    ListKind kind = ListKind::White;
    std::string host;
    bool operator==(const PutHostOn&) const = default;
};

struct ChangeSetting {
    std::uint32_t request = 0;
    ServiceSetting setting = ServiceSetting::Autostart;
    bool on = false;
    bool operator==(const ChangeSetting&) const = default;
};

struct OperationAnswer {
    std::uint32_t request = 0;
    OperationOutcome outcome = OperationOutcome::Done;
    bool operator==(const OperationAnswer&) const = default;
};

// In the order of MessageType.
using ServiceMessage = std::variant<Hello, HelloAnswer, ServiceState, LogRow, ListContent, AddEntry, ModifyEntry,
                                    DeleteEntry, PutHostOn, ChangeSetting, OperationAnswer>;

MessageType messageType(const ServiceMessage& message);

// The message's bytes on the wire, length field included. Empty when it
// cannot be sent: longer than MaxServiceMessageBytes, or a text holding a
// zero byte.
std::string encodeMessage(const ServiceMessage& message);

// A text as it goes on the wire where the receiver must be able to take it:
// up to its first zero byte (which ends a text of this program), and at
// most `maxBytes` bytes, never cut inside a UTF-8 character.
std::string wireText(std::string_view text, std::size_t maxBytes);

// Which side reads: each takes only the messages the other side sends.
enum class Receiver { Service, Window };

// Why a stream of messages cannot be read on. Each closes that connection.
enum class ReadFault {
    None,
    TooLong,         // a length over MaxServiceMessageBytes
    UnknownVersion,  // a message of another protocol version (not a hello)
    WrongType,       // a type that this side does not take, or none at all
    Truncated,       // a field that runs past the message's end
    TrailingBytes,   // bytes after the message's last field
    BadValue,        // a flag, list kind, setting, outcome out of range, a zero byte in a text, a piece past its list
};

// What one step of a MessageReader gives: a whole message, nothing yet (all
// input taken), or a fault.
struct ReadStep {
    std::optional<ServiceMessage> message;
    ReadFault fault = ReadFault::None;
};

// Reads the messages of one connection from its bytes as they come, split
// anywhere. Keeps at most one message's bytes.
class MessageReader {
public:
    explicit MessageReader(Receiver receiver) : receiver_(receiver) {}

    // Takes bytes from the front of `input`, up to the end of the next
    // message, and gives that message when it is whole. When `input` runs
    // out first, its bytes are kept for the next call and nothing is given.
    // A fault stays: every later call gives it again and takes nothing.
    ReadStep read(std::string_view& input);

    ReadFault fault() const { return fault_; }
    std::size_t keptBytes() const { return kept_.size(); }

private:
    ReadStep fail(ReadFault fault);

    Receiver receiver_;
    std::string kept_;
    ReadFault fault_ = ReadFault::None;
};

}  // namespace tarnwick
