// Header fields, type codes and the receive kinds over any message bytes.
//
// Input: a message (any length; a real one is 350, 370 or 2070 bytes).
// Checks: fields never reach past the message; the body-length table, the dispatch table
// and the receive kinds agree on every code; the reply header changes only its four fields
// and keeps the message's length; the cut-character fix keeps the length; the names and
// texts of the code come out without a crash.
#include "check.h"
#include "inbound/framing.h"
#include "inbound/recv_kinds.h"
#include "message/catalogue.h"
#include "message/header.h"
#include "settings/settings_files.h"

#include <cstdint>

using namespace karvent;

namespace {

// The bytes outside the fields a reply header rewrites stay as received.
void checkReply(const QByteArray& msg, const QByteArray& reply, const QByteArray& respCode) {
    if (msg.size() < kHeaderSize) {
        FUZZ_CHECK(reply.isEmpty());
        return;
    }
    FUZZ_CHECK(reply.size() == msg.size());
    FUZZ_CHECK(field(reply, Field::PartyId1) == field(msg, Field::PartyId2));
    FUZZ_CHECK(field(reply, Field::PartyId2) == field(msg, Field::PartyId1));
    FUZZ_CHECK(field(reply, Field::ReplyFlag) == "2");
    FUZZ_CHECK(field(reply, Field::RespCode) == respCode.left(4).leftJustified(4, ' '));
    for (const HeaderFieldSpec& f : headerFields()) {
        if (f.field == Field::PartyId1 || f.field == Field::PartyId2 || f.field == Field::ReplyFlag ||
            f.field == Field::RespCode || f.field == Field::MsgType)
            continue;
        FUZZ_CHECK(field(reply, f.field) == field(msg, f.field));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray msg(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    for (const HeaderFieldSpec& f : headerFields()) {
        const QByteArray v = field(msg, f.field);
        FUZZ_CHECK(v.size() <= f.width);
        FUZZ_CHECK(v == msg.mid(f.offset, f.width));
        QByteArray copy = msg;
        const bool fits = setField(copy, f.field, msg.right(f.width));
        FUZZ_CHECK(fits == (msg.size() >= f.offset + f.width));
        FUZZ_CHECK(copy.size() == msg.size());
    }

    const QByteArray code = field(msg, Field::MsgType);
    const int value = msgTypeValue(code);
    const std::optional<int> body = inboundBodyLength(value);
    const DispatchRow* row = findDispatch(value);
    // The framing reads a body exactly for the codes the dispatch files.
    FUZZ_CHECK(body.has_value() == (row != nullptr));
    if (row) {
        FUZZ_CHECK(*inboundMessageLength(value) == kHeaderSize + *body);
        const RecvKind* kind = findKind(row->list);
        FUZZ_CHECK(kind != nullptr);
        // A receive record is the message and CR LF.
        FUZZ_CHECK(kind->recordLength == kHeaderSize + *body + 2);
        passesKindCheck(*kind, msg);
        const QByteArray reply = buildReply(*kind, msg);
        if (kind->reply) checkReply(msg, reply, "0000");
        datedBase(*kind, msg);
    }
    messageTypeName(code);
    const QByteArray resp = field(msg, Field::RespCode);
    isNormalResp(resp);
    respCodeText(ErrorCodeTable{}, field(msg, Field::BankCode), resp);

    checkReply(msg, makeReply(msg, QByteArray()), "0000");
    checkReply(msg, makeReply(msg, "0210300", msg.mid(85, 4)), msg.mid(85, 4));
    replyTypeCode(code);

    QByteArray fixed = msg;
    applyCutFix(fixed);
    FUZZ_CHECK(fixed.size() == msg.size());
    mendCutDoubleByte(msg);
    yerTxKind(msg);
    rejectText(msg);
    // The user-defined name part of a receive file.
    isPlainFileName(trimControl(msg.mid(101, 17)));
    return 0;
}
