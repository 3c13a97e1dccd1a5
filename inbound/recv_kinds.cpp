/*
 * Holds the inbound road's two constant tables, both checked at compile time, and the lookups and
 * per-kind helpers that read them. The dispatch table maps a numeric type code to its receive list
 * and framing step; findDispatch binary-searches it by code. The list name a row carries is a
 * receive-kind prefix or the code itself, and findKind turns that name into its kind row. The
 * remaining functions act on one message for its kind: kind check, cut fix, auto reply, file names
 * and the file-name check.
 */
#include "inbound/recv_kinds.h"

#include "inbound/framing.h"
#include "message/header.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "settings/settings_files.h"

#include <QHash>

#include <algorithm>
#include <array>
#include <cstring>

namespace karvent {
namespace {

using enum KindStep;

// Grid rows share these pointers, and addGridRow caches each converted text under its pointer
// value, so each text is converted once only while every row uses these same constants.
constexpr const char* kStarted = " 개시성공";
constexpr const char* kFailed = " 개시실패";
constexpr const char* kEnded = " 개시종료";

// Kept sorted by code so findDispatch can binary-search it. Grid rows give the normal-response
// text first and then the other one: 800300 shows kEnded on a normal response and kStarted
// otherwise.
constexpr DispatchRow kDispatch[] = {
    {100320, "TI", None},         {110100, "IDR", None},       {110330, "BIR", None},
    {110700, "EX_ROR", None},     {110740, "EX_RCR", None},    {111100, "IDR", None},
    {112100, "SPR", None},        {113100, "JPR", None},       {115100, "EL_BDR", None},
    {117100, "EX_DFR", None},     {119100, "IDR_NEW", None},   {200300, "YER", None},
    {200400, "BOR", None},        {200600, "EL_CUSR", None},   {200700, "EX_RYR", None},
    {200900, "V_YER", CutFix},    {200901, "V_YERNew", CutFix}, {210640, "YEKR", None},
    {210650, "BOKR", None},       {210660, "EL_CUSKR", None},  {210740, "EX_RTOR", None},
    {210970, "V_YEKR", None},     {210971, "V_YEKRNew", None}, {300300, "V_RECV", None},
    {300400, "V_TRSUMB", None},   {300700, "EX_RSR", MonthLogBody}, {300800, "EX_RGR", None},
    {300900, "0300900", None},    {310400, "V_TRSUMR", None},  {310740, "EX_RSOR", None},
    {310840, "EX_RGKR", None},    {400100, "IXR", None},       {410640, "IXKR", None},
    {610100, "IQR", None},        {610300, "JQR", None},       {610501, "ACR", None},
    {610600, "INQR", None},       {610700, "EXRS_R", None},    {611100, "SRR", None},
    {612100, "JRR", None},        {614100, "EL_BDSR", None},   {617300, "0617300", None},
    {619100, "IQR_NEW", Sia},     {710100, "FRR", None},       {710700, "EX_RTR", None},
    {800100, "V_KE", Grid, kStarted, kEnded},    {800300, "V_JE", Grid, kEnded, kStarted},
    {800800, "TESTCALL", None},                  {810100, "KER", Grid, kStarted, kFailed},
    {810300, "JER", Grid, kEnded, kStarted},     {810310, "P_JER", None},
    {811100, "0811100", None},
};
// Adding or dropping a row means updating this count and keeping the code order that the next
// assert checks.
static_assert(std::size(kDispatch) == 52);
static_assert(std::is_sorted(std::begin(kDispatch), std::end(kDispatch),
                             [](const DispatchRow& a, const DispatchRow& b) { return a.code < b.code; }));

constexpr const char* VAS = "VAS";
constexpr const char* DY2 = "DY2";
constexpr const char* kAcrLine = "수납계좌 등록/해지 전문 응답파일 처리 success";

// Sets only the fields that differ from kind to kind: the Standard writer, a receive-file log
// entry, no monthly line and no TI byte are the defaults, and makeKinds patches the exceptions
// afterwards.
constexpr RecvKind row(int pos, const char* prefix, int record, const char* service, const char* type,
                       NameRule names, const char* reply = nullptr, int counter = -1) {
    return RecvKind{pos, prefix, record, service, type, names, reply, counter, Writer::Standard, true, nullptr, false};
}

constexpr auto makeKinds() {
    using enum NameRule;
    std::array<RecvKind, 51> k{{
        row(1, "0811100", 352, nullptr, nullptr, TypeCode),
        row(2, "KER", 352, nullptr, "0810100", User),
        row(3, "JER", 352, nullptr, "0810300", User),
        row(4, "P_JER", 352, nullptr, "0810310", User),
        row(5, "IDR", 352, DY2, nullptr, User),
        row(6, "IDR_NEW", 352, DY2, nullptr, User),
        row(7, "ACR", 352, DY2, nullptr, User),
        row(8, "IQR", 352, DY2, nullptr, User),
        row(9, "IQR_NEW", 352, DY2, nullptr, User),
        row(10, "INQR", 352, nullptr, "0610600", User),
        row(11, "JQR", 352, nullptr, "0610300", User),
        row(12, "YEKR", 352, DY2, nullptr, Dated),
        row(13, "YER", 352, nullptr, "0200300", Individual, "0210300", CntYER),
        row(14, "IXKR", 352, DY2, nullptr, User),
        row(15, "IXR", 352, nullptr, "0400100", Individual, "0410100", CntIXR),
        row(16, "SPR", 352, DY2, nullptr, User),
        row(17, "SRR", 352, DY2, nullptr, User),
        row(18, "JPR", 352, DY2, nullptr, User),
        row(19, "JRR", 352, DY2, nullptr, User),
        row(20, "FRR", 352, DY2, nullptr, User),
        row(21, "EXRS_R", 352, DY2, nullptr, User),
        row(22, "TESTCALL", 352, nullptr, "0800800", Dated, "0810800"),
        row(23, "EX_ROR", 2072, VAS, nullptr, User),
        row(24, "EX_RCR", 2072, VAS, nullptr, Dated),
        row(25, "EX_RTR", 372, VAS, nullptr, Dated),
        row(26, "EX_RYR", 2072, VAS, nullptr, Dated, "0210700"),
        row(27, "EX_RTOR", 2072, VAS, nullptr, Dated),
        row(28, "EX_RSR", 2072, nullptr, "0300700", Individual, "0310700", CntEX_RSR),
        row(29, "EX_RSOR", 2072, VAS, nullptr, Dated),
        // 0617300 has no file of its own in the back office's set; it is filed by its type
        // code like 0811100, so an acknowledged message is kept and the list stays bounded.
        row(30, "0617300", 2072, nullptr, nullptr, TypeCode),
        row(31, "V_KE", 352, VAS, nullptr, Dated, "0810100"),
        row(32, "V_JE", 352, VAS, nullptr, Dated, "0810300"),
        row(33, "V_RECV", 352, nullptr, "0300300", Individual, nullptr, CntV_RECV),
        row(34, "V_TRSUMB", 352, nullptr, "0300400", Dated),
        row(35, "V_TRSUMR", 352, nullptr, "0310400", Dated),
        row(36, "V_YER", 352, nullptr, "0200900", Dated, "0210900"),
        row(37, "V_YEKR", 352, DY2, nullptr, Dated),
        row(38, "V_YERNew", 352, nullptr, "0200901", Dated, "0210901"),
        row(39, "V_YEKRNew", 352, DY2, nullptr, Dated),
        row(40, "BOR", 352, nullptr, "0200400", Individual, "0210400", CntBOR),
        row(41, "BOKR", 352, nullptr, "0210650", Dated),
        row(42, "TI", 352, nullptr, "0100320", Dated, "0110320"),
        row(43, "BIR", 352, nullptr, "0110330", Dated),
        row(44, "EL_BDR", 352, nullptr, "0115100", User),
        row(45, "EX_DFR", 2072, nullptr, "0117100", User),
        row(46, "EL_BDSR", 352, nullptr, "0614100", User),
        row(47, "EL_CUSR", 352, nullptr, "0200600", Dated, "0210600"),
        row(48, "EL_CUSKR", 352, nullptr, "0210660", User),
        row(49, "EX_RGR", 2072, nullptr, "0300800", Individual, "0310800", CntEX_RGR),
        row(50, "EX_RGKR", 2072, VAS, "0310840", User),
        // 0300900 likewise, after every kind of the back office.
        row(51, "0300900", 352, nullptr, nullptr, TypeCode),
    }};
    // Each index is the row's position minus one (k[6] is position 7, ACR), which holds only
    // because positionsInOrder is asserted; reordering rows means moving these indices with them.
    k[6].monthLine = kAcrLine;           // ACR
    k[12].writer = Writer::Yer;          // YER
    k[24].recvFileLog = false;           // EX_RTR
    k[41].tiByte = true;                 // TI
    return k;
}

constexpr auto kKinds = makeKinds();

// Flush order is array order: the row at index i must carry position i + 1, for example k[12] at
// position 13.
constexpr bool positionsInOrder() {
    for (size_t i = 0; i < kKinds.size(); ++i) {
        if (kKinds[i].position != static_cast<int>(i) + 1) return false;
    }
    return true;
}
static_assert(positionsInOrder());

}  // namespace

std::span<const DispatchRow> dispatchTable() { return kDispatch; }
std::span<const RecvKind> recvKinds() { return kKinds; }

const DispatchRow* findDispatch(int code) {
    // lower_bound gives the first row whose code is not below the one asked for, so an unknown
    // code lands on its next neighbour and the equality test rejects it: 800301 lands on 800800
    // and yields nullptr, as does any code above 811100.
    const auto it = std::lower_bound(std::begin(kDispatch), std::end(kDispatch), code,
                                     [](const DispatchRow& r, int c) { return r.code < c; });
    return it != std::end(kDispatch) && it->code == code ? it : nullptr;
}

const RecvKind* findKind(const QByteArray& list) {
    // Asked for every message: by name, not by a walk over the names.
    static const QHash<QByteArray, const RecvKind*> byName = [] {
        QHash<QByteArray, const RecvKind*> h;
        for (const RecvKind& k : kKinds) h.insert(QByteArray(k.prefix), &k);
        return h;
    }();
    return byName.value(list, nullptr);
}

void applyCutFix(QByteArray& message) {
    constexpr int kAt = kHeaderSize + 62, kWidth = 16;
    // A message too short to hold all 16 bytes is left as it came.
    if (message.size() < kAt + kWidth) return;
    const QByteArray r = mendCutDoubleByte(message.mid(kAt, kWidth));
    // leftJustified with truncation pads or cuts the result to exactly 16 bytes, so the message
    // keeps its length and the following fields keep their offsets.
    if (!r.isEmpty() && r.back() == ' ') message.replace(kAt, kWidth, r.leftJustified(kWidth, ' ', true));
}

bool passesKindCheck(const RecvKind& kind, const QByteArray& msg) {
    // A null service or msgType skips that test; a kind with both, such as EX_RGKR (VAS and
    // 0310840), must match both.
    if (kind.service && field(msg, Field::ServiceCode) != kind.service) return false;
    if (kind.msgType && field(msg, Field::MsgType) != kind.msgType) return false;
    return true;
}

int yerTxKind(const QByteArray& msg) { return decimalValue(msg.mid(149, 2)).value_or(0); }

QByteArray buildReply(const RecvKind& kind, const QByteArray& msg, const QByteArray& respCode) {
    QByteArray reply = makeReply(msg, kind.reply, respCode);
    // Only the TI kind sets tiByte, and a reply of 128 bytes or fewer is returned unchanged.
    if (kind.tiByte && reply.size() > 128) reply[128] = '2';
    return reply;
}

QByteArray datedBase(const RecvKind& kind, const QByteArray& msg) {
    // A type-code kind takes its base from the message itself: a 0811100 message gives "0811100_";
    // every other kind gives its prefix.
    return kind.names == NameRule::TypeCode ? field(msg, Field::MsgType) + '_' : QByteArray(kind.prefix);
}

QByteArray individualFileName(const RecvKind& kind, RelayContext& ctx) {
    // Only Individual kinds have a counter index; the others carry -1, so the caller must pass an
    // Individual kind.
    int& counter = ctx.individual[static_cast<size_t>(kind.counter)];
    // "%0.3d": at least three digits.
    const QByteArray n = QByteArray::number(counter).rightJustified(3, '0');
    ++counter;
    return kind.prefix + ctx.clock.stamp17() + n + ".dat";
}

bool isPlainFileName(const QByteArray& name) {
    if (name.isEmpty() || name == "." || name == "..") return false;
    for (char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || c == '/' || c == '\\') return false;
    }
    // Decoding and encoding again must give back the same bytes, so any byte sequence that is not
    // valid CP949 fails.
    return toCp949(fromCp949(name)) == name;
}

QByteArray rejectText(const QByteArray& msg) { return field(msg, Field::MsgSeqNo); }

}  // namespace karvent
