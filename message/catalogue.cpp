/*
 * Turns message type codes, socket error events and the bank's response codes into CP949 texts for
 * the status display. Type codes are found by binary search in a fixed table sorted by code. The
 * table's descriptions are converted and padded once, on first use, into a parallel array.
 * Response texts come from a linear scan of the error code table, first for the bank's own entry,
 * then for bank "00", ending with the code itself.
 */
#include "message/catalogue.h"

#include "message/header.h"
#include "platform/codec.h"
#include "settings/settings_files.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace karvent {
namespace {

constexpr CatalogueEntry kCatalogue[] = {
    {100100, "당행이체의뢰"},
    {100320, "거래선 정보"},
    {100330, "만기일자 변경"},
    {100700, "외화송금의뢰"},
    {100740, "외화송금취소"},
    {101100, "타행이체의뢰"},
    {102100, "당행수납이체"},
    {103100, "당행지급이체"},
    {105100, "전자외상매출채권 발행"},
    {109100, "당행이체의뢰(전금법 적용)"},
    {110100, "당행이체의뢰 결과"},
    {110320, "거래선 정보 결과"},
    {110330, "만기일자 변경 결과"},
    {110700, "외화송금의뢰 결과"},
    {110740, "외화송금취소 결과"},
    {111100, "타행이체의뢰 결과"},
    {112100, "당행수납이체결과"},
    {113100, "당행지급이체결과"},
    {115100, "전자외상매출채권 발행 결과"},
    {119100, "당행이체의뢰 결과(전금법 적용)"},
    {200300, "예금거래명세통지"},
    {200400, "보관어음통지"},
    {200600, "거래선정보통지"},
    {200640, "예금거래명세결번요구"},
    {200650, "보관어음통지 결번요구"},
    {200660, "거래선정보통지 결번요구"},
    {200700, "외화송금의뢰통지"},
    {200740, "외화송금의뢰통지결번요구"},
    {200900, "조흥 가상계좌명세통지"},
    {200901, "조흥 가상계좌명세통지"},
    {200970, "조흥 가상계좌명세통지결번요구"},
    {200971, "조흥 가상계좌명세통지결번요구"},
    {210300, "예금거래명세통지 결과"},
    {210400, "보관어음통지 결과"},
    {210600, "거래선정보통지 결과"},
    {210640, "예금거래명세결번요구 결과"},
    {210650, "보관어음통지 결번요구 결과"},
    {210660, "거래선정보통지 결번요구 결과"},
    {210700, "외화송금의뢰통지결과"},
    {210740, "외화송금의뢰통지결번요구 결과"},
    {210900, "조흥 가상계좌명세통지결과"},
    {210901, "조흥 가상계좌명세통지결과"},
    {210970, "조흥 가상계좌명세통지결번요구 결과"},
    {210971, "조흥 가상계좌명세통지결번요구 결과"},
    {300300, "가상계좌 수취조회"},
    {300400, "가상계좌 집계요구"},
    {300700, "외화입출금명세통지"},
    {300740, "외화입출금명세통지 결번요구"},
    {300800, "외화송금도착통지"},
    {300840, "외화송금도착통지 결번요구"},
    {300900, "가상계좌 정산요구"},
    {310300, "가상계좌 수취조회 결과"},
    {310400, "가상계좌 집계요구 결과"},
    {310700, "외화입출금명세통지 결과"},
    {310740, "외화입출금명세통지 결번요구 결과"},
    {310800, "외화송금도착통지 결과"},
    {310840, "외화송금도착통지 결번요구 결과"},
    {310900, "가상계좌 정산요구 응답전문"},
    {400100, "타행이체불능통지"},
    {400640, "타행이체불능통지 결번요구"},
    {410100, "타행이체불능통지 결과"},
    {410640, "타행이체불능통지 결번요구 결과"},
    {600100, "이체처리결과 조회"},
    {600300, "잔액조회"},
    {600501, "수납계좌등록/해지(전금법 적용)"},
    {600600, "성명조회"},
    {600700, "환율조회"},
    {600900, "가상계좌 장애통보"},
    {601100, "당행수납이체처리결과요구"},
    {602100, "당행지급이체처리결과요구"},
    {604100, "전자외상매출채권 조회"},
    {607300, "외화예금 잔액조회"},
    {609100, "이체처리조회(전금법 적용)"},
    {610100, "이체처리결과"},
    {610300, "잔액조회 결과"},
    {610501, "수납계좌등록/해지 결과(전금법 적용)"},
    {610600, "성명조회 결과"},
    {610700, "환율조회결과"},
    {610900, "가상계좌 장애통보 결과"},
    {611100, "당행수납이체처리결과요구 결과"},
    {612100, "당행지급이체처리결과요구결과"},
    {614100, "전자외상매출채권 조회 결과"},
    {617300, "외화예금 잔액조회 결과"},
    {619100, "이체처리조회 결과(전금법 적용)"},
    {700700, "외화송금집계"},
    {710700, "외화송금집계결과"},
    {800100, "업무 개시 요구"},
    {800300, "업무 종료 요구"},
    {800700, "외화업무개시 요구"},
    {800800, "테스트 콜"},
    {800900, "외화엄무종료 요구"},
    {801100, "국민은행 업무 재개시"},
    {810100, "업무 개시 요구 결과"},
    {810300, "업무 종료 요구 결과"},
    {810700, "외화업무개시 요구 결과"},
    {810900, "외화업무종료 요구 결과"},
    {811100, "국민은행 업무 재개시 결과"},
};
// The count and the order are checked at compile time; the lower_bound below is only valid on a
// table sorted by code.
static_assert(std::size(kCatalogue) == 97);
static_assert(std::is_sorted(std::begin(kCatalogue), std::end(kCatalogue),
                             [](const CatalogueEntry& a, const CatalogueEntry& b) { return a.code < b.code; }));

// The padded CP949 descriptions, converted once, in catalogue order.
const std::array<QByteArray, std::size(kCatalogue)>& paddedDescriptions() {
    // A function-local static is built once, on the first call, and C++ makes that first
    // initialization thread-safe; index i holds the text of kCatalogue[i].
    static const auto texts = [] {
        std::array<QByteArray, std::size(kCatalogue)> t;
        for (size_t i = 0; i < t.size(); ++i) {
            QByteArray d = toCp949(kCatalogue[i].utf8);
            // Only shorter texts are padded; a text already 34 bytes or longer is kept whole, not
            // cut.
            if (d.size() < kDescriptionWidth) d.append(QByteArray(kDescriptionWidth - d.size(), ' '));
            t[i] = d;
        }
        return t;
    }();
    return texts;
}

}  // namespace

std::span<const CatalogueEntry> messageCatalogue() { return kCatalogue; }

QByteArray messageTypeName(const QByteArray& code) {
    const int value = msgTypeValue(code);
    // A code of value 0 gives an empty text. A text that is not a number becomes -1 and, like any
    // code missing from the table, ends in the unknown branch.
    if (value == 0) return QByteArray();
    const auto it = std::lower_bound(std::begin(kCatalogue), std::end(kCatalogue), value,
                                     [](const CatalogueEntry& e, int c) { return e.code < c; });
    if (it != std::end(kCatalogue) && it->code == value) {
        // Found at index k, the text is paddedDescriptions()[k]: " 200300" parses to 200300 and
        // yields its description padded to 34 bytes.
        return paddedDescriptions()[static_cast<size_t>(it - std::begin(kCatalogue))];
    }
    // The code is quoted exactly as given, spaces included, not as parsed.
    return K("알수없음 (") + code + ")";
}

QByteArray socketErrorText(int kind, int errorNumber) {
    QByteArray text;
    switch (kind) {
    case SocketGeneralError: text = K("일반 오류 발생"); break;
    case SocketSendError: text = K("송신 오류 발생"); break;
    case SocketReceiveError: text = K("수신 오류 발생"); break;
    case SocketConnectError: text = K("접속 실패"); break;
    case SocketDisconnectError: text = K("접속 단절"); break;
    default: text = K("알 수 없는 오류 발생"); break;
    }
    // For example, kind 4 with error number 7 gives the disconnect text followed by " (7)".
    return text + " (" + QByteArray::number(errorNumber) + ")";
}

QByteArray findRespText(const ErrorCodeTable& table, const QByteArray& bank, const QByteArray& resp) {
    // Entries are kEntrySize bytes each. The response code is compared at offset 3 for four bytes
    // and the bank code at offset 0 for two, and the first entry matching both wins.
    for (int i = 0; i < ErrorCodeTable::kEntries; ++i) {
        const char* entry = &table.bytes[i * ErrorCodeTable::kEntrySize];
        if (countedView(entry + 3, 4) == resp && countedView(entry, 2) == bank) return table.respText(i);
    }
    return QByteArray();
}

QByteArray respCodeText(const ErrorCodeTable& table, const QByteArray& bank, const QByteArray& resp) {
    QByteArray text = findRespText(table, bank, resp);
    // An empty result from the bank's own lookup falls back to bank "00", and an empty one from
    // that to resp itself.
    if (text.isEmpty()) text = findRespText(table, "00", resp);
    if (text.isEmpty()) text = resp;
    return text;
}

}  // namespace karvent
