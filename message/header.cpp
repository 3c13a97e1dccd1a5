/*
 * Reads and writes the fixed fields of the 120-byte header through a table indexed by the Field
 * enum, and parses decimal codes. It gives the body length of each inbound type from a sorted
 * table and turns a received request into its reply header. Both tables are checked at compile
 * time: fields must be contiguous and in enum order, inbound codes sorted for binary search.
 */
#include "message/header.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

namespace karvent {
namespace {

constexpr std::array<HeaderFieldSpec, kHeaderFieldCount> kFields{{
    {Field::Reserved0, 0, 12, "Reserved0"},
    {Field::ServiceCode, 12, 3, "ServiceCode"},
    {Field::ReplyFlag, 15, 1, "ReplyFlag"},
    {Field::PartyId1, 16, 10, "PartyId1"},
    {Field::PartyId2, 26, 10, "PartyId2"},
    {Field::Reserved36, 36, 12, "Reserved36"},
    {Field::Reserved48, 48, 8, "Reserved48"},
    {Field::BankCode, 56, 2, "BankCode"},
    {Field::MsgType, 58, 7, "MsgType"},
    {Field::MsgSeqNo, 65, 6, "MsgSeqNo"},
    {Field::SendDate, 71, 8, "SendDate"},
    {Field::SendTime, 79, 6, "SendTime"},
    {Field::RespCode, 85, 4, "RespCode"},
    {Field::Reserved89, 89, 1, "Reserved89"},
    {Field::Reserved90, 90, 6, "Reserved90"},
    {Field::UserArea, 96, 24, "UserArea"},
}};

constexpr bool fieldsInOrder() {
    int at = 0;
    for (int i = 0; i < kHeaderFieldCount; ++i) {
        // Each field must sit at its enum's index and start where the previous one ended, and the
        // widths must add up to 120, so headerField can index kFields directly.
        if (static_cast<int>(kFields[i].field) != i || kFields[i].offset != at) return false;
        at += kFields[i].width;
    }
    return at == kHeaderSize;
}
static_assert(fieldsInOrder(), "header fields must follow one another from 0 to 120");

// Every type code the relay receives, with its body length; sorted for binary search.
struct BodyLength {
    int code;
    int body;
};
constexpr BodyLength kInbound[] = {
    {100320, 230},  {110100, 230},  {110330, 230},  {110700, 1950}, {110740, 1950},
    {111100, 230},  {112100, 230},  {113100, 230},  {115100, 230},  {117100, 1950},
    {119100, 230},  {200300, 230},  {200400, 230},  {200600, 230},  {200700, 1950},
    {200900, 230},  {200901, 230},  {210640, 230},  {210650, 230},  {210660, 230},
    {210740, 1950}, {210970, 230},  {210971, 230},  {300300, 230},  {300400, 230},
    {300700, 1950}, {300800, 1950}, {300900, 230},  {310400, 230},  {310740, 1950},
    {310840, 1950}, {400100, 230},  {410640, 230},  {610100, 230},  {610300, 230},
    {610501, 230},  {610600, 230},  {610700, 230},  {611100, 230},  {612100, 230},
    {614100, 230},  {617300, 1950}, {619100, 230},  {710100, 230},  {710700, 250},
    {800100, 230},  {800300, 230},  {800800, 230},  {810100, 230},  {810300, 230},
    {810310, 230},  {811100, 230},
};
static_assert(std::size(kInbound) == 52);
static_assert(std::is_sorted(std::begin(kInbound), std::end(kInbound),
                             [](const BodyLength& a, const BodyLength& b) { return a.code < b.code; }));

}  // namespace

std::span<const HeaderFieldSpec> headerFields() { return kFields; }

const HeaderFieldSpec& headerField(Field f) { return kFields[static_cast<size_t>(f)]; }

QByteArray field(const QByteArray& msg, Field f) {
    const HeaderFieldSpec& s = headerField(f);
    // A message ending at or before the offset gives an empty field; mid shortens a field that the
    // message ends inside.
    if (msg.size() <= s.offset) return QByteArray();
    return msg.mid(s.offset, s.width);
}

bool setField(QByteArray& msg, Field f, const QByteArray& value) {
    const HeaderFieldSpec& s = headerField(f);
    // The whole field must fit: a 100-byte message cannot take UserArea (96/24) and stays
    // unchanged.
    if (msg.size() < s.offset + s.width) return false;
    QByteArray v = value.left(s.width);
    // For example, "0" written into RespCode (width 4) becomes "0" and three spaces; longer values
    // lose their tail.
    if (v.size() < s.width) v.append(QByteArray(s.width - v.size(), ' '));
    msg.replace(s.offset, s.width, v);
    return true;
}

std::optional<int> decimalValue(QByteArrayView text) {
    qsizetype i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Empty text, blanks only, or a lone sign leave no digit, so the text is not a number.
    if (i == text.size()) return std::nullopt;
    qint64 v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        // Checked after each digit, so v never exceeds ten times INT_MAX plus nine and fits in
        // qint64; a minus sign gives at most -INT_MAX.
        if (v > std::numeric_limits<int>::max()) return std::nullopt;
    }
    return static_cast<int>(negative ? -v : v);
}

int msgTypeValue(const QByteArray& code) { return decimalValue(code).value_or(-1); }

std::optional<int> inboundBodyLength(int msgType) {
    const auto it = std::lower_bound(std::begin(kInbound), std::end(kInbound), msgType,
                                     [](const BodyLength& e, int c) { return e.code < c; });
    // For example, 710700 gives a body of 250, so inboundMessageLength returns 370; 710701 is not
    // in the table and gives none.
    if (it == std::end(kInbound) || it->code != msgType) return std::nullopt;
    return it->body;
}

std::optional<int> inboundMessageLength(int msgType) {
    const std::optional<int> body = inboundBodyLength(msgType);
    if (!body) return std::nullopt;
    return kHeaderSize + *body;
}

QByteArray replyTypeCode(const QByteArray& requestType) {
    QByteArray r = requestType;
    // Index 2 is the third character: " 200300" becomes " 210300"; codes shorter than three
    // characters come back unchanged.
    if (r.size() >= 3) r[2] = '1';
    return r;
}

QByteArray makeReply(const QByteArray& request, const QByteArray& replyType, const QByteArray& respCode) {
    if (request.size() < kHeaderSize) return QByteArray();
    QByteArray reply = request;
    // Both party ids are read from the request before any field is changed, so the swap uses the
    // original values; the length check above lets every setField succeed.
    const QByteArray id1 = field(request, Field::PartyId1);
    const QByteArray id2 = field(request, Field::PartyId2);
    setField(reply, Field::PartyId1, id2);
    setField(reply, Field::PartyId2, id1);
    setField(reply, Field::MsgType,
             replyType.isEmpty() ? replyTypeCode(field(request, Field::MsgType)) : replyType);
    setField(reply, Field::ReplyFlag, "2");
    setField(reply, Field::RespCode, respCode);
    return reply;
}

bool isNormalResp(const QByteArray& respCode) { return respCode == "0000" || respCode == "    "; }

}  // namespace karvent
