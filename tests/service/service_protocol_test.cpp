/*
 * Tests the wire protocol between the service and its windows, building frames by hand and through
 * encodeMessage. The checks cover four areas: every message type surviving a round trip, any split
 * of a byte stream decoding to the same messages, and each malformed frame giving its own fault
 * that stays with the reader. The limits are checked too: the largest message, zero bytes in
 * texts, greetings of other versions and how much a reader buffers. The wireText cases fix how a
 * text is cut to fit a receiver.
 */
#include "service/service_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {
namespace {

// Wire pieces for hand-made messages.
std::string u32(std::uint32_t value) {
    std::string out;
    // Big-endian, most significant byte first: 0x01020304 becomes the bytes 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
    return out;
}
// A text on the wire is its byte count as a u32 and then the bytes: "abc" becomes 00 00 00 03 'a'
// 'b' 'c'.
std::string text(std::string_view value) { return u32(static_cast<std::uint32_t>(value.size())) + std::string(value); }
// The length prefix counts the version and type bytes plus the fields, but not its own four bytes.
// For example, frame(2, 4, text("t")) gives u32(7), then 02 04, then 00 00 00 01 't'.
std::string frame(std::uint8_t version, std::uint8_t type, const std::string& fields) {
    return u32(static_cast<std::uint32_t>(2 + fields.size())) + static_cast<char>(version) + static_cast<char>(type) +
           fields;
}
// Same frame with the current protocol version, for hand-made bodies that should only fail on
// their fields.
std::string frame(MessageType type, const std::string& fields) {
    return frame(ServiceProtocolVersion, static_cast<std::uint8_t>(type), fields);
}

// Which side's reader accepts the message: Hello and the five operations go to the service,
// everything else to a window. A reader built for the other side answers WrongType, so the tests
// must pick the receiver this way.
Receiver receiverOf(const ServiceMessage& message) {
    switch (messageType(message)) {
        case MessageType::Hello:
        case MessageType::AddEntry:
        case MessageType::ModifyEntry:
        case MessageType::DeleteEntry:
        case MessageType::PutHostOn:
        case MessageType::ChangeSetting:
            return Receiver::Service;
        default:
            return Receiver::Window;
    }
}

// Every message, with texts at the edges: empty, Chinese, the longest an
// operation may bring.
std::vector<ServiceMessage> everyMessage() {
    // Sent whole in the round trip, but skipped by the split test, whose cost grows with stream
    // length.
    const std::string longest(MaxEntryBytes, 'x');
    return {
        Hello{},
        HelloAnswer{},
        HelloAnswer{HelloVerdict::NotPermitted, ServiceProtocolVersion, "你没有使用本软件的权限"},
        ServiceState{"数据库被破坏，请重新下载本软件2！", "2026-07-18", true, false},
        ServiceState{},
        LogRow{"9点5分3秒", "curl (4242)", "ads.example.com自定义黑名单", "已经屏蔽", "ads.example.com", false},
        LogRow{"23点59分0秒", "未知", "/ads/x.gif 广告文件", "已经屏蔽", "plain.test", true},
        ListContent{ListKind::White, 7, 3, 0, {"good.example", "*.中文.cn", ""}},
        ListContent{ListKind::Black, 0xFFFFFFFFFFull, 0, 0, {}},
        ListContent{ListKind::Black, 2, 70000, 69999, {"last.example"}},
        AddEntry{1, ListKind::Black, "ads.example.com"},
        AddEntry{0xFFFFFFFFu, ListKind::White, longest},
        ModifyEntry{2, ListKind::White, 4, "old.example", longest},
        DeleteEntry{3, ListKind::Black, 0, "*.example.com"},
        PutHostOn{4, ListKind::White, "img.example.com"},
        ChangeSetting{5, ServiceSetting::Autostart, true},
        ChangeSetting{6, ServiceSetting::UpdateNotice, false},
        OperationAnswer{7, OperationOutcome::EntryChanged},
        OperationAnswer{8, OperationOutcome::Unavailable},
    };
}

// All the messages `reader` gives for the pieces, in order; stops at a fault.
std::vector<ServiceMessage> readAll(MessageReader& reader, const std::vector<std::string_view>& pieces) {
    // A reader keeps a partial message between calls, so a message may span pieces. The inner loop
    // drains every whole message in one piece before taking the next. On a fault it returns what
    // was read so far, so the comparison in the caller fails visibly.
    std::vector<ServiceMessage> messages;
    for (std::string_view piece : pieces) {
        for (;;) {
            ReadStep step = reader.read(piece);
            if (step.fault != ReadFault::None) return messages;
            if (!step.message) break;
            messages.push_back(std::move(*step.message));
        }
        // A step without a message must have taken the rest of the piece into the reader's own
        // buffer rather than leaving it in the input.
        EXPECT_TRUE(piece.empty());
    }
    return messages;
}

// Bytes 4 and 5 follow the four-byte length: the version and the type. A reader left with no kept
// bytes has taken exactly one message.
TEST(ServiceProtocol, EveryMessageComesBackAsItWasSent) {
    for (const ServiceMessage& message : everyMessage()) {
        SCOPED_TRACE(static_cast<int>(messageType(message)));
        const std::string bytes = encodeMessage(message);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(static_cast<std::uint8_t>(bytes[4]), ServiceProtocolVersion);
        EXPECT_EQ(static_cast<std::uint8_t>(bytes[5]), static_cast<std::uint8_t>(messageType(message)));
        MessageReader reader(receiverOf(message));
        std::string_view input = bytes;
        ReadStep step = reader.read(input);
        ASSERT_EQ(step.fault, ReadFault::None);
        ASSERT_TRUE(step.message);
        EXPECT_EQ(*step.message, message);
        EXPECT_TRUE(input.empty());
        EXPECT_EQ(reader.keptBytes(), 0u);
    }
}

// Each receiver gets its own stream of messages it accepts: six for the service and eleven for a
// window once the long texts are dropped. The checks run every single cut, then pairs of cuts on
// strides of 13 and 29 to bound the count, and then one byte at a time.
TEST(ServiceProtocol, EverySplitOfAStreamGivesTheSameMessages) {
    for (Receiver receiver : {Receiver::Service, Receiver::Window}) {
        std::vector<ServiceMessage> sent;
        std::string stream;
        for (const ServiceMessage& message : everyMessage()) {
            if (receiverOf(message) != receiver) continue;
            // The split test walks every byte: shorter texts keep it quick.
            if (const auto* add = std::get_if<AddEntry>(&message); add && add->text.size() > 100) continue;
            if (const auto* modify = std::get_if<ModifyEntry>(&message); modify && modify->newText.size() > 100)
                continue;
            sent.push_back(message);
            stream += encodeMessage(message);
        }
        ASSERT_GE(sent.size(), 5u);
        const std::string_view all = stream;
        // The cut runs to size inclusive, so an empty first or last piece is tried too.
        for (std::size_t cut = 0; cut <= all.size(); ++cut) {
            MessageReader reader(receiver);
            ASSERT_EQ(readAll(reader, {all.substr(0, cut), all.substr(cut)}), sent) << "cut at " << cut;
            EXPECT_EQ(reader.keptBytes(), 0u);
        }
        // b starts at a, so the middle piece may be empty.
        for (std::size_t a = 0; a < all.size(); a += 13)
            for (std::size_t b = a; b <= all.size(); b += 29) {
                MessageReader reader(receiver);
                ASSERT_EQ(readAll(reader, {all.substr(0, a), all.substr(a, b - a), all.substr(b)}), sent)
                    << "cuts at " << a << " and " << b;
            }
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
        MessageReader byByte(receiver);
        EXPECT_EQ(readAll(byByte, bytes), sent);
    }
}

// The reader must take only the first frame's bytes from the input, leaving exactly the second
// frame for the next read.
TEST(ServiceProtocol, AMessageTakesNoBytesOfTheNext) {
    const std::string first = encodeMessage(AddEntry{1, ListKind::White, "a.example"});
    const std::string second = encodeMessage(DeleteEntry{2, ListKind::Black, 0, "b.example"});
    const std::string both = first + second;
    std::string_view input = both;
    MessageReader reader(Receiver::Service);
    ReadStep step = reader.read(input);
    ASSERT_TRUE(step.message);
    EXPECT_EQ(input.size(), second.size());
    step = reader.read(input);
    ASSERT_TRUE(step.message);
    EXPECT_EQ(*step.message, ServiceMessage(DeleteEntry{2, ListKind::Black, 0, "b.example"}));
}

// name becomes the test's name suffix, so each must be unique and a valid identifier.
struct FaultCase {
    const char* name;
    Receiver receiver;
    std::string bytes;
    ReadFault fault;
};

// A ChangeSetting's fields with the setting and flag bytes given.
std::string setting(std::uint8_t which, std::uint8_t on) {
    // u32(9) is the operation number, followed by one byte for the setting and one for the flag.
    return frame(MessageType::ChangeSetting, u32(9) + static_cast<char>(which) + static_cast<char>(on));
}

const std::vector<FaultCase>& faultCases() {
    // The two TooLong cases give only the four length bytes. TooShortForAType holds a length of 1,
    // so it carries the version byte and no type. TextRunsPastTheEnd claims 100 text bytes but
    // only 3 follow. The near miss is a correct ChangeSetting, showing that the Truncated and
    // TrailingBytes cases beside it fail on one byte alone.
    static const std::vector<FaultCase> cases = {
        // Known from the length field alone: the body is never waited for.
        {"LengthOverTheLimit", Receiver::Service, u32(MaxServiceMessageBytes + 1), ReadFault::TooLong},
        {"LengthFarOverTheLimit", Receiver::Window, u32(0xFFFFFFFFu), ReadFault::TooLong},
        {"UnknownVersion", Receiver::Window, frame(2, 4, text("t")), ReadFault::UnknownVersion},
        {"VersionZero", Receiver::Service, frame(0, 6, u32(1) + '\1' + text("a")), ReadFault::UnknownVersion},
        {"RowSentToTheService", Receiver::Service, encodeMessage(LogRow{}), ReadFault::WrongType},
        {"OperationSentToAWindow", Receiver::Window, encodeMessage(AddEntry{1, ListKind::White, "a"}),
         ReadFault::WrongType},
        {"HelloSentToAWindow", Receiver::Window, encodeMessage(Hello{}), ReadFault::WrongType},
        {"NoSuchType", Receiver::Service, frame(ServiceProtocolVersion, 99, ""), ReadFault::WrongType},
        {"TypeZero", Receiver::Window, frame(ServiceProtocolVersion, 0, ""), ReadFault::WrongType},
        {"TooShortForAType", Receiver::Service, u32(1) + '\1', ReadFault::Truncated},
        {"TextRunsPastTheEnd", Receiver::Service, frame(MessageType::AddEntry, u32(1) + '\1' + u32(100) + "abc"),
         ReadFault::Truncated},
        {"MissingLastField", Receiver::Service, frame(MessageType::ChangeSetting, u32(9) + '\1'),
         ReadFault::Truncated},
        {"EntryCountBeyondTheMessage", Receiver::Window,
         frame(MessageType::ListContent, std::string("\1") + std::string(8, '\0') + u32(5) + u32(0) + u32(5)),
         ReadFault::Truncated},
        {"NearMissEveryFieldAndNoMore", Receiver::Service, setting(1, 1), ReadFault::None},
        {"TrailingByte", Receiver::Service,
         frame(MessageType::ChangeSetting, u32(9) + '\1' + '\1' + 'x'), ReadFault::TrailingBytes},
        {"FlagTwo", Receiver::Service, setting(1, 2), ReadFault::BadValue},
        {"NoSuchSetting", Receiver::Service, setting(3, 1), ReadFault::BadValue},
        {"ListKindThree", Receiver::Service, frame(MessageType::AddEntry, u32(1) + '\3' + text("a")),
         ReadFault::BadValue},
        {"ListKindZero", Receiver::Service, frame(MessageType::PutHostOn, u32(1) + '\0' + text("a")),
         ReadFault::BadValue},
        {"ZeroByteInAText", Receiver::Service,
         frame(MessageType::AddEntry, u32(1) + '\1' + text(std::string("a\0b", 3))), ReadFault::BadValue},
        {"PiecePastItsList", Receiver::Window,
         frame(MessageType::ListContent, std::string("\2") + std::string(8, '\0') + u32(2) + u32(1) + u32(2) +
                                             text("a") + text("b")),
         ReadFault::BadValue},
        {"NoSuchOutcome", Receiver::Window, frame(MessageType::OperationAnswer, u32(1) + '\x40'),
         ReadFault::BadValue},
    };
    // Built once, and ValuesIn takes it when the suite is instantiated.
    return cases;
}

class ServiceProtocolFault : public testing::TestWithParam<FaultCase> {};

// After a fault the reader must drop any buffered bytes and keep returning the same fault. It must
// also refuse to consume even a well-formed message, leaving the input untouched.
TEST_P(ServiceProtocolFault, GivesItsOwnFaultAndKeepsIt) {
    const FaultCase& c = GetParam();
    MessageReader reader(c.receiver);
    std::string_view input = c.bytes;
    ReadStep step = reader.read(input);
    EXPECT_EQ(step.fault, c.fault);
    if (c.fault == ReadFault::None) {
        // Only the near miss expects None; it has no sticky state to check.
        EXPECT_TRUE(step.message);  // the near miss reads
        return;
    }
    EXPECT_FALSE(step.message);
    EXPECT_EQ(reader.fault(), c.fault);
    EXPECT_EQ(reader.keptBytes(), 0u);
    // The connection is over: a good message after it is not read.
    const std::string good = encodeMessage(c.receiver == Receiver::Service ? ServiceMessage(Hello{})
                                                                             : ServiceMessage(ServiceState{}));
    std::string_view after = good;
    step = reader.read(after);
    EXPECT_EQ(step.fault, c.fault);
    EXPECT_FALSE(step.message);
    EXPECT_EQ(after.size(), good.size());
}

// The generator turns each case's name into the test name.
INSTANTIATE_TEST_SUITE_P(Cases, ServiceProtocolFault, testing::ValuesIn(faultCases()),
                         [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// Three bytes leave the length incomplete, so there is no fault yet. The fourth byte completes a
// length over the limit, and TooLong follows at once without waiting for any body.
TEST(ServiceProtocol, TooLongIsKnownBeforeTheBodyComes) {
    MessageReader reader(Receiver::Service);
    std::string header = u32(MaxServiceMessageBytes + 1);
    std::string_view input = std::string_view(header).substr(0, 3);
    EXPECT_EQ(reader.read(input).fault, ReadFault::None);
    input = std::string_view(header).substr(3);
    EXPECT_EQ(reader.read(input).fault, ReadFault::TooLong);
}

TEST(ServiceProtocol, AMessageOfExactlyTheLimitIsSentAndRead) {
    // A list piece whose one entry fills the message to the last byte.
    ListContent piece{ListKind::White, 1, 1, 0, {""}};
    // Encoding with an empty entry gives the fixed overhead of this piece, not counting the four
    // length bytes. Filling the entry with MaxServiceMessageBytes minus that overhead makes the
    // counted length exactly the limit.
    const std::size_t fixed = encodeMessage(piece).size() - 4;
    piece.entries[0].assign(MaxServiceMessageBytes - fixed, 'e');
    const std::string bytes = encodeMessage(piece);
    ASSERT_EQ(bytes.size(), 4 + MaxServiceMessageBytes);
    MessageReader reader(Receiver::Window);
    std::string_view input = bytes;
    const ReadStep step = reader.read(input);
    ASSERT_TRUE(step.message);
    EXPECT_EQ(*step.message, ServiceMessage(piece));

    // One byte more cannot be sent.
    piece.entries[0].push_back('e');
    // An empty string is how encodeMessage refuses a message it cannot send.
    EXPECT_EQ(encodeMessage(piece), "");
}

TEST(ServiceProtocol, ATextWithAZeroByteCannotBeSent) {
    // The encoder refuses what the reader would reject as BadValue (see ZeroByteInAText), while a
    // space in the same place is allowed.
    EXPECT_EQ(encodeMessage(AddEntry{1, ListKind::White, std::string("a\0b", 3)}), "");
    EXPECT_NE(encodeMessage(AddEntry{1, ListKind::White, "a b"}), "");
}

TEST(ServiceProtocol, TheGreetingsAreReadWhateverTheirVersion) {
    // A window of another version says hello: the service reads it, to
    // answer that the versions differ.
    MessageReader service(Receiver::Service);
    // A frame of version 7 whose Hello body is one byte, 7, read as the window's version field.
    const std::string hello = frame(7, static_cast<std::uint8_t>(MessageType::Hello), std::string(1, '\7'));
    std::string_view input = hello;
    ReadStep step = service.read(input);
    ASSERT_TRUE(step.message);
    EXPECT_EQ(std::get<Hello>(*step.message).version, 7);

    // A newer service's refusal, with a verdict this window does not know,
    // is still a refusal with a message to show.
    MessageReader window(Receiver::Window);
    // The body holds verdict byte 0x2a and service version 9, then the message text. An unknown
    // verdict is kept as its raw value rather than being rejected.
    const std::string answer =
        frame(9, static_cast<std::uint8_t>(MessageType::HelloAnswer), std::string("\x2a\x09") + text("别的原因"));
    input = answer;
    step = window.read(input);
    ASSERT_TRUE(step.message);
    const auto& refused = std::get<HelloAnswer>(*step.message);
    EXPECT_NE(refused.verdict, HelloVerdict::Accepted);
    EXPECT_EQ(static_cast<int>(refused.verdict), 0x2a);
    EXPECT_EQ(refused.serviceVersion, 9);
    EXPECT_EQ(refused.message, "别的原因");

    // Any other message of that version is not read.
    const std::string state = frame(9, static_cast<std::uint8_t>(MessageType::ServiceState), "");
    input = state;
    EXPECT_EQ(window.read(input).fault, ReadFault::UnknownVersion);
}

// The reader buffers up to all but the last byte of one large message, Max minus 100 bytes of
// entry plus overhead. The final byte completes it and leaves nothing kept.
TEST(ServiceProtocol, KeepsNoMoreThanOneMessage) {
    ListContent piece{ListKind::Black, 1, 1, 0, {std::string(MaxServiceMessageBytes - 100, 'k')}};
    const std::string bytes = encodeMessage(piece);
    MessageReader reader(Receiver::Window);
    std::string_view input = std::string_view(bytes).substr(0, bytes.size() - 1);
    EXPECT_FALSE(reader.read(input).message);
    EXPECT_EQ(reader.keptBytes(), bytes.size() - 1);
    input = std::string_view(bytes).substr(bytes.size() - 1);
    EXPECT_TRUE(reader.read(input).message);
    EXPECT_EQ(reader.keptBytes(), 0u);
}

// wireText(text, maxBytes) should give expected.
struct WireTextCase {
    const char* name;
    std::string text;
    std::size_t maxBytes;
    std::string expected;
};

class WireText : public testing::TestWithParam<WireTextCase> {};

// Each case checks three rules: the cut comes at maxBytes or before, at the first zero byte, and
// never inside a UTF-8 character.
TEST_P(WireText, CutsAsTheReceiverCanTakeIt) {
    EXPECT_EQ(wireText(GetParam().text, GetParam().maxBytes), GetParam().expected);
}

// "中" takes three bytes, so "中中" is six. A limit of 4 keeps only the first character, and 6 keeps
// both. Continuation bytes with no lead byte before them begin no character, so they are cut at
// the byte limit: 4 keeps "a" and three 0x80 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, WireText,
    testing::Values(WireTextCase{"Fits", "ads.example", 11, "ads.example"},
                    WireTextCase{"CutAtTheLimit", "ads.example", 3, "ads"},
                    WireTextCase{"EndsAtAZeroByte", std::string("ads\0tail", 8), 100, "ads"},
                    // "中" is three bytes: four bytes of two keep only the first whole.
                    WireTextCase{"NeverInsideACharacter", "中中", 4, "中"},
                    WireTextCase{"ACharacterThatJustFits", "中中", 6, "中中"},
                    WireTextCase{"StrayContinuationBytesCutAtTheLimit", "a\x80\x80\x80\x80\x80", 4, "a\x80\x80\x80"}),
    [](const testing::TestParamInfo<WireTextCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick
