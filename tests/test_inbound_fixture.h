#pragma once
// Messages as the bank sends them, and a relay context on a temporary root for the inbound
// tests.
#include "core/context.h"
#include "inbound/recv_store.h"
#include "inbound/recv_writer.h"
#include "message/header.h"
#include "platform/clock.h"
#include "settings/paths.h"
#include "support/fixtures.h"

#include <QDateTime>
#include <QDir>

namespace karvent::test {

// Built by copies: Msg().t("0800100").bk("04") leaves every Msg it started from as it was.
struct Msg {
    QByteArray type = "0810100";
    QByteArray service = "VAS";
    QByteArray bank = "20";
    QByteArray seq = "000001";
    QByteArray resp = "    ";
    QByteArray party1 = "PARTYONE";
    QByteArray party2 = "PARTYTWO";
    QByteArray userName;     // offsets 101..117
    QByteArray body;         // the start of the body; the rest is filled
    int bodyLength = -1;     // -1: as the type code says (230 for an unknown code)

    Msg t(const QByteArray& v) const { Msg m = *this; m.type = v; return m; }
    Msg svc(const QByteArray& v) const { Msg m = *this; m.service = v; return m; }
    Msg bk(const QByteArray& v) const { Msg m = *this; m.bank = v; return m; }
    Msg sq(const QByteArray& v) const { Msg m = *this; m.seq = v; return m; }
    Msg rc(const QByteArray& v) const { Msg m = *this; m.resp = v; return m; }
    Msg p2(const QByteArray& v) const { Msg m = *this; m.party2 = v; return m; }
    Msg user(const QByteArray& v) const { Msg m = *this; m.userName = v; return m; }
    Msg b(const QByteArray& v) const { Msg m = *this; m.body = v; return m; }

    QByteArray bytes() const {
        QByteArray h(kHeaderSize, ' ');
        h.replace(0, 12, "HDR-RESERVED");
        setField(h, Field::ServiceCode, service);
        setField(h, Field::ReplyFlag, "1");
        setField(h, Field::PartyId1, party1);
        setField(h, Field::PartyId2, party2);
        setField(h, Field::BankCode, bank);
        setField(h, Field::MsgType, type);
        setField(h, Field::MsgSeqNo, seq);
        setField(h, Field::SendDate, "20240105");
        setField(h, Field::SendTime, "093000");
        setField(h, Field::RespCode, resp);
        h.replace(101, 17, userName.leftJustified(17, ' ', true));
        const int len = bodyLength >= 0 ? bodyLength : inboundBodyLength(msgTypeValue(type)).value_or(230);
        QByteArray bd = body.leftJustified(len, ' ', true);
        // A recognisable tail, so a cut or shifted body shows.
        for (int i = qMax<int>(static_cast<int>(body.size()), len - 10); i < len; ++i) bd[i] = static_cast<char>('a' + i % 26);
        return h + bd;
    }
};

// A YER message (0200300) with TxKind at offsets 149-150 (body offset 29).
inline Msg Yer(const QByteArray& txKind) {
    Msg m;
    m.type = "0200300";
    m.body = QByteArray(29, 'Y') + txKind;
    return m;
}

// The relay's state on a temporary root, with the journal open, as the engine has it.
struct InboundHarness {
    Root root;
    FakeClock clock{QDateTime(QDate(2024, 1, 5), QTime(9, 30, 0))};
    RelayContext ctx{initPaths(root.dir()), clock};
    RecvStore store{ctx.journal};
    RecvWriter writer{ctx, store};
    int pacingCalls = 0;

    InboundHarness() {
        ctx.journal.open(ctx.paths.journalFile);
        ctx.sendQueue.restore();
        store.open();
        ctx.enablePacing = [this](bool requireDisconnected) {
            if (requireDisconnected) ++pacingCalls;
        };
    }

    bool add(const QByteArray& list, const Msg& m) { return store.append(list, m.bytes()); }
    QByteArray recv(const QString& name) const { return readAll(ctx.paths.recvDir + name); }
    QString recvPath(const QString& name) const { return ctx.paths.recvDir + name; }
    QByteArray monthLog() const { return readAll(root.path(QStringLiteral("202401.log"))); }
    QByteArray recvFileLog() const { return readAll(root.path(QStringLiteral("ZezOradedFRecv.log"))); }
    QStringList recvFiles() const { return QDir(ctx.paths.recvDir).entryList(QDir::Files, QDir::Name); }
};

inline QByteArray record(const Msg& m) { return m.bytes() + "\r\n"; }

}  // namespace karvent::test
