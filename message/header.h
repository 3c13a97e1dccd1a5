#pragma once
// The 120-byte common header that starts every message, the message lengths that its type
// code selects, and the reply header the relay builds from a received request.
#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <span>

namespace karvent {

inline constexpr int kHeaderSize = 120;

// The sixteen header fields in order. The Reserved ones belong to the bank: carried, never read.
enum class Field {
    Reserved0,    //  0/12
    ServiceCode,  // 12/3
    ReplyFlag,    // 15/1
    PartyId1,     // 16/10
    PartyId2,     // 26/10
    Reserved36,   // 36/12
    Reserved48,   // 48/8
    BankCode,     // 56/2
    MsgType,      // 58/7
    MsgSeqNo,     // 65/6
    SendDate,     // 71/8
    SendTime,     // 79/6
    RespCode,     // 85/4
    Reserved89,   // 89/1
    Reserved90,   // 90/6
    UserArea,     // 96/24
};
inline constexpr int kHeaderFieldCount = 16;

struct HeaderFieldSpec {
    Field field;
    int offset;
    int width;
    const char* name;  // the enumerator's name, for tools and messages
};

// All sixteen, in header order.
std::span<const HeaderFieldSpec> headerFields();
const HeaderFieldSpec& headerField(Field f);

// The field's bytes; shorter (or empty) when msg ends inside the field.
QByteArray field(const QByteArray& msg, Field f);
// Writes value into the field, cut or padded with spaces to the field's width. A message
// too short to hold the field is left unchanged and false returned.
bool setField(QByteArray& msg, Field f, const QByteArray& value);

// Decimal text as a number: leading blanks, then an optional "+" or "-", then digits up to
// the end. Anything else (a trailing blank, a letter, no digit) and values beyond an int are
// not a number.
std::optional<int> decimalValue(QByteArrayView text);

// A type code as an integer by decimalValue (" 310840" is 310840); a text that is not a
// number is -1, an unknown code.
int msgTypeValue(const QByteArray& code);

// Body length (230, 250 or 1950) of an inbound message of this type; none for a code the
// relay does not receive, whose header is then the whole message.
std::optional<int> inboundBodyLength(int msgType);
// 120 + the body length: 350, 370 or 2070.
std::optional<int> inboundMessageLength(int msgType);

// The reply code of a request code: the same text with the third character "1".
QByteArray replyTypeCode(const QByteArray& requestType);

// A copy of a received message turned into the reply header: PartyId1 and PartyId2
// exchanged, MsgType := replyType (empty: replyTypeCode of the request's MsgType),
// ReplyFlag := "2", RespCode := respCode. Body untouched. Empty when the request is
// shorter than a header.
QByteArray makeReply(const QByteArray& request, const QByteArray& replyType,
                     const QByteArray& respCode = "0000");

// "0000" (normal) or four spaces (the message carries no response).
bool isNormalResp(const QByteArray& respCode);

}  // namespace karvent
