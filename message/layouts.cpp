/*
 * Describes every request-file record as a constant table of rows, with field spans for the body
 * and piece widths for the trailer, and serves that table to the rest of the program. Several
 * kinds share one body array and differ only in prefix or trailer. Callers find a row by its exact
 * prefix or by a file name's dated prefix. checkLayout proves that one row's header, body, trailer
 * and line end tile the record with no gap or overlap. The table has no state that changes, so any
 * of these calls can be made in any order.
 */
#include "message/layouts.h"

#include "message/header.h"

#include <QFileInfo>

namespace karvent {
namespace {

// Bodies, each shared by the kinds named above it. Offsets are within the record.

// KE, P_JE, JE
constexpr FieldSpan kKeBody[] = {
    {120, 180},
};

// EX_RO, EX_DF
constexpr FieldSpan kExRoBody[] = {
    {120, 10}, {130, 16}, {146, 6}, {152, 15}, {167, 3}, {170, 1}, {171, 35}, {206, 35},
    {241, 35}, {276, 105}, {381, 140}, {521, 2}, {523, 1}, {524, 11}, {535, 140}, {675, 70},
    {745, 70}, {815, 70}, {885, 16}, {901, 1}, {902, 1}, {903, 3}, {906, 35}, {941, 3},
    {944, 10}, {954, 22}, {976, 1}, {977, 14}, {991, 22}, {1013, 15}, {1028, 50}, {1078, 50},
    {1128, 50}, {1178, 50}, {1228, 50}, {1278, 742},
};

// EX_RC
constexpr FieldSpan kExRcBody[] = {
    {120, 8}, {128, 6}, {134, 10}, {144, 16}, {160, 6}, {166, 15}, {181, 3}, {184, 1},
    {185, 1835},
};

// EX_RTO
constexpr FieldSpan kExRtoBody[] = {
    {120, 8}, {128, 6}, {134, 10}, {144, 16}, {160, 15}, {175, 3}, {178, 1}, {179, 35},
    {214, 35}, {249, 35}, {284, 105}, {389, 140}, {529, 2}, {531, 1}, {532, 11}, {543, 140},
    {683, 1}, {684, 11}, {695, 35}, {730, 11}, {741, 35}, {776, 11}, {787, 35}, {822, 11},
    {833, 35}, {868, 16}, {884, 1}, {885, 1}, {886, 15}, {901, 7}, {908, 15}, {923, 7},
    {930, 15}, {945, 7}, {952, 3}, {955, 35}, {990, 20}, {1010, 8}, {1018, 1002},
};

// EX_RT
constexpr FieldSpan kExRtBody[] = {
    {120, 3}, {123, 6}, {129, 14}, {143, 6}, {149, 14}, {163, 6}, {169, 14}, {183, 6},
    {189, 14}, {203, 6}, {209, 14}, {223, 6}, {229, 14}, {243, 6}, {249, 6}, {255, 14},
    {269, 51},
};

// EX_RSO
constexpr FieldSpan kExRsoBody[] = {
    {120, 16}, {136, 2}, {138, 8}, {146, 6}, {152, 5}, {157, 3}, {160, 15}, {175, 15},
    {190, 14}, {204, 1816},
};

// EX_JQR
constexpr FieldSpan kExJqrBody[] = {
    {120, 16}, {136, 3}, {139, 15}, {154, 1866},
};

// EX_RGK
constexpr FieldSpan kExRgkBody[] = {
    {120, 8}, {128, 6}, {134, 1}, {135, 20}, {155, 3}, {158, 15}, {173, 35}, {208, 35},
    {243, 35}, {278, 35}, {313, 35}, {348, 35}, {383, 35}, {418, 35}, {453, 35}, {488, 35},
    {523, 35}, {558, 1}, {559, 30}, {589, 8}, {597, 1423},
};

// ID
constexpr FieldSpan kIdBody[] = {
    {120, 15}, {135, 8}, {143, 6}, {149, 2}, {151, 13}, {164, 1}, {165, 13}, {178, 2},
    {180, 15}, {195, 9}, {204, 16}, {220, 16}, {236, 6}, {242, 5}, {247, 8}, {255, 9},
    {264, 36},
};

// ID_NEW
constexpr FieldSpan kIdNewBody[] = {
    {120, 15}, {135, 8}, {143, 6}, {149, 2}, {151, 13}, {164, 1}, {165, 13}, {178, 2},
    {180, 15}, {195, 9}, {204, 16}, {220, 16}, {236, 13}, {249, 20}, {269, 31},
};

// INQ
constexpr FieldSpan kInqBody[] = {
    {120, 15}, {135, 8}, {143, 6}, {149, 2}, {151, 13}, {164, 1}, {165, 13}, {178, 2},
    {180, 15}, {195, 9}, {204, 16}, {220, 16}, {236, 6}, {242, 13}, {255, 45},
};

// AC
constexpr FieldSpan kAcBody[] = {
    {120, 1}, {121, 7}, {128, 2}, {130, 16}, {146, 1}, {147, 2}, {149, 6}, {155, 8}, {163, 1},
    {164, 4}, {168, 1}, {169, 13}, {182, 20}, {202, 16}, {218, 10}, {228, 72},
};

// IQ
constexpr FieldSpan kIqBody[] = {
    {120, 8}, {128, 6}, {134, 15}, {149, 2}, {151, 15}, {166, 2}, {168, 13}, {181, 6}, {187, 9},
    {196, 16}, {212, 16}, {228, 6}, {234, 4}, {238, 6}, {244, 56},
};

// IQ_NEW
constexpr FieldSpan kIqNewBody[] = {
    {120, 8}, {128, 6}, {134, 15}, {149, 2}, {151, 15}, {166, 2}, {168, 13}, {181, 6}, {187, 9},
    {196, 16}, {212, 16}, {228, 6}, {234, 4}, {238, 6}, {244, 20}, {264, 36},
};

// IX, IXK
constexpr FieldSpan kIxBody[] = {
    {120, 8}, {128, 6}, {134, 6}, {140, 15}, {155, 2}, {157, 15}, {172, 2}, {174, 13}, {187, 6},
    {193, 9}, {202, 16}, {218, 16}, {234, 6}, {240, 4}, {244, 6}, {250, 50},
};

// JQ
constexpr FieldSpan kJqBody[] = {
    {120, 15}, {135, 1}, {136, 13}, {149, 13}, {162, 13}, {175, 13}, {188, 13}, {201, 99},
};

// YE, YEK, YER_CR, YER_NHR
constexpr FieldSpan kYeBody[] = {
    {120, 8}, {128, 6}, {134, 15}, {149, 2}, {151, 2}, {153, 13}, {166, 1}, {167, 13}, {180, 6},
    {186, 1}, {187, 14}, {201, 1}, {202, 10}, {212, 13}, {225, 13}, {238, 13}, {251, 16},
    {267, 6}, {273, 8}, {281, 19},
};

// V_YEK
constexpr FieldSpan kVYekBody[] = {
    {120, 8}, {128, 6}, {134, 11}, {145, 2}, {147, 2}, {149, 13}, {162, 1}, {163, 13}, {176, 6},
    {182, 1}, {183, 14}, {197, 1}, {198, 13}, {211, 13}, {224, 13}, {237, 13}, {250, 6},
    {256, 8}, {264, 6}, {270, 30},
};

// V_YEKNew
constexpr FieldSpan kVYekNewBody[] = {
    {120, 8}, {128, 6}, {134, 15}, {149, 2}, {151, 2}, {153, 13}, {166, 1}, {167, 13}, {180, 6},
    {186, 1}, {187, 14}, {201, 1}, {202, 13}, {215, 13}, {228, 14}, {242, 13}, {255, 6},
    {261, 8}, {269, 6}, {275, 25},
};

// V_RECVR
constexpr FieldSpan kVRecvrBody[] = {
    {120, 8}, {128, 16}, {144, 20}, {164, 13}, {177, 123},
};

// V_TRSUM, V_TRSUMBR
constexpr FieldSpan kVTrsumBody[] = {
    {120, 8}, {128, 8}, {136, 7}, {143, 13}, {156, 7}, {163, 13}, {176, 7}, {183, 13}, {196, 7},
    {203, 13}, {216, 7}, {223, 13}, {236, 64},
};

// BO, BOK
constexpr FieldSpan kBoBody[] = {
    {120, 8}, {128, 6}, {134, 2}, {136, 15}, {151, 16}, {167, 10}, {177, 1}, {178, 13},
    {191, 16}, {207, 16}, {223, 8}, {231, 8}, {239, 8}, {247, 12}, {259, 1}, {260, 15},
    {275, 6}, {281, 8}, {289, 4}, {293, 7},
};

// BI
constexpr FieldSpan kBiBody[] = {
    {120, 8}, {128, 1}, {129, 13}, {142, 158},
};

// EXRS
constexpr FieldSpan kExrsBody[] = {
    {120, 2}, {122, 10}, {132, 6}, {138, 8}, {146, 9}, {155, 9}, {164, 9}, {173, 9}, {182, 9},
    {191, 9}, {200, 9}, {209, 7}, {216, 9}, {225, 8}, {233, 8}, {241, 8}, {249, 8}, {257, 8},
    {265, 8}, {273, 8}, {281, 8}, {289, 11},
};

// EL_BD
constexpr FieldSpan kElBdBody[] = {
    {120, 15}, {135, 8}, {143, 6}, {149, 13}, {162, 1}, {163, 13}, {176, 9}, {185, 2},
    {187, 15}, {202, 16}, {218, 1}, {219, 15}, {234, 14}, {248, 13}, {261, 8}, {269, 8},
    {277, 15}, {292, 8},
};

// EL_BDS
constexpr FieldSpan kElBdsBody[] = {
    {120, 8}, {128, 6}, {134, 15}, {149, 2}, {151, 15}, {166, 13}, {179, 6}, {185, 9},
    {194, 16}, {210, 4}, {214, 1}, {215, 15}, {230, 14}, {244, 13}, {257, 8}, {265, 8},
    {273, 27},
};

// EL_CUSK
constexpr FieldSpan kElCuskBody[] = {
    {120, 8}, {128, 6}, {134, 1}, {135, 15}, {150, 13}, {163, 13}, {176, 20}, {196, 20},
    {216, 35}, {251, 16}, {267, 4}, {271, 4}, {275, 4}, {279, 2}, {281, 4}, {285, 15},
};

// Trailer divisions, widths from L - 50.
constexpr int kTrailer1_3_46[] = {1, 3, 46};
// Every trailer division sums to 50, here 1+3+3+43, because checkLayout requires the pieces to run
// from L - 50 exactly to L.
constexpr int kTrailer1_3_3_43[] = {1, 3, 3, 43};
// Widths 1+3+3+7+36 = 50.
constexpr int kTrailer1_3_3_7_36[] = {1, 3, 3, 7, 36};
// Widths 1+3+7+39 = 50.
constexpr int kTrailer1_3_7_39[] = {1, 3, 7, 39};
// One undivided piece, used only by EX_RT, whose L of 370 puts it at 320..370.
constexpr int kTrailer50[] = {50};

// prefix, L, record size, whole record, body, trailer; in scan order.
constexpr SendLayout kLayouts[] = {
    {"KE", 350, 352, false, kKeBody, kTrailer1_3_46},
    {"EX_RO", 2070, 2072, false, kExRoBody, kTrailer1_3_46},
    {"EX_RC", 2070, 2072, false, kExRcBody, kTrailer1_3_46},
    {"EX_RTO", 2070, 2072, false, kExRtoBody, kTrailer1_3_46},
    {"EX_RT", 370, 372, false, kExRtBody, kTrailer50},
    {"EX_RSO", 2070, 2072, false, kExRsoBody, kTrailer1_3_3_7_36},
    {"EX_JQR", 2070, 2072, false, kExJqrBody, kTrailer1_3_46},
    {"ID", 350, 352, false, kIdBody, kTrailer1_3_3_43},
    {"ID_NEW", 350, 352, false, kIdNewBody, kTrailer1_3_3_43},
    {"AC", 350, 352, false, kAcBody, kTrailer1_3_3_7_36},
    {"IQ", 350, 352, true, kIqBody, kTrailer1_3_3_43},
    {"IQ_NEW", 350, 352, true, kIqNewBody, kTrailer1_3_3_43},
    {"JQ", 350, 352, true, kJqBody, kTrailer1_3_46},
    {"YE", 350, 352, true, kYeBody, kTrailer1_3_3_7_36},
    {"YEK", 350, 352, true, kYeBody, kTrailer1_3_3_7_36},
    {"YER_CR", 350, 352, true, kYeBody, kTrailer1_3_3_7_36},
    {"YER_NHR", 350, 352, true, kYeBody, kTrailer1_3_3_7_36},
    {"IX", 350, 352, true, kIxBody, kTrailer1_3_3_43},
    {"IXK", 350, 352, true, kIxBody, kTrailer1_3_3_43},
    {"INQ", 350, 352, true, kInqBody, kTrailer1_3_3_43},
    {"V_RECVR", 350, 352, false, kVRecvrBody, kTrailer1_3_46},
    {"V_TRSUMBR", 350, 352, false, kVTrsumBody, kTrailer1_3_46},
    {"V_TRSUM", 350, 352, false, kVTrsumBody, kTrailer1_3_46},
    {"V_YEK", 350, 352, true, kVYekBody, kTrailer1_3_3_7_36},
    {"V_YEKNew", 350, 352, true, kVYekNewBody, kTrailer1_3_3_7_36},
    {"BO", 350, 352, false, kBoBody, kTrailer1_3_7_39},
    {"BOK", 350, 352, false, kBoBody, kTrailer1_3_7_39},
    {"BI", 350, 352, false, kBiBody, kTrailer1_3_46},
    {"P_JE", 350, 352, false, kKeBody, kTrailer1_3_46},
    {"JE", 350, 352, false, kKeBody, kTrailer1_3_46},
    {"EXRS", 350, 352, true, kExrsBody, kTrailer1_3_46},
    {"EL_BD", 350, 352, false, kElBdBody, kTrailer1_3_3_43},
    {"EX_DF", 2070, 2072, false, kExRoBody, kTrailer1_3_46},
    {"EL_BDS", 350, 352, false, kElBdsBody, kTrailer1_3_3_43},
    {"EL_CUSK", 350, 352, false, kElCuskBody, kTrailer1_3_3_43},
    {"EX_RGK", 2070, 2072, false, kExRgkBody, kTrailer1_3_46},
};

// "at..end" for fault texts.
QString span(int from, int to) { return QStringLiteral("%1..%2").arg(from).arg(to); }

}  // namespace

// The span views the static table itself, so row pointers taken from it stay valid for the whole
// run and keep the table's order.
std::span<const SendLayout> sendLayouts() { return kLayouts; }

// Linear search with a case-sensitive comparison, so "yek" finds nothing here even though
// hasDatedPrefix accepts it in a file name; the first row with that prefix wins.
const SendLayout* sendLayoutFor(const QString& prefix) {
    for (const SendLayout& k : kLayouts) {
        if (prefix == QLatin1String(k.prefix)) return &k;
    }
    return nullptr;
}

// A row's first fault is returned as text prefixed with its kind; the checks stop at the first
// gap, overlap, bad width or wrong length.
QString checkLayout(const SendLayout& k) {
    const QString who = QString::fromLatin1(k.prefix) + QStringLiteral(": ");
    // Each piece must start exactly where the previous one ended.
    auto place = [&](int& at, int offset, int width, const QString& what) -> QString {
        // Width is checked first, so a zero or negative piece is reported by name instead of
        // passing the position test and leaving the cursor where it was.
        if (width <= 0) return who + QStringLiteral("%1 has width %2").arg(what).arg(width);
        // Example: with the cursor at 120, a body field at 125 gives "KE: gap at 120..125 before
        // body field 1 (125/180)".
        if (offset > at) return who + QStringLiteral("gap at %1 before %2").arg(span(at, offset), what);
        if (offset < at) return who + QStringLiteral("overlap at %1: %2 starts inside the previous piece")
                                          .arg(span(offset, at), what);
        // The cursor moves to the end of the piece just placed, which is where the next piece must
        // begin.
        at = offset + width;
        return QString();
    };

    // The header fields must start at byte 0 and follow each other in the order headerFields()
    // returns them.
    int at = 0;
    for (const HeaderFieldSpec& f : headerFields()) {
        const QString fault = place(at, f.offset, f.width,
                                    QStringLiteral("header field %1 (%2/%3)").arg(QLatin1String(f.name))
                                        .arg(f.offset).arg(f.width));
        if (!fault.isEmpty()) return fault;
    }
    // Even a header without gaps must end exactly at the common header size, where every body
    // begins.
    if (at != kHeaderSize) return who + QStringLiteral("header ends at %1, not %2").arg(at).arg(kHeaderSize);

    // Example: EX_RT has L = 370, so its body must end at 320; its last field {269, 51} ends
    // exactly there.
    const int trailerStart = k.messageArea - 50;
    // Body fields are placed in array order, so an array that is not sorted by offset shows up as
    // an overlap or a gap, numbered from 1.
    for (size_t i = 0; i < k.body.size(); ++i) {
        const FieldSpan& f = k.body[i];
        const QString fault = place(at, f.offset, f.width,
                                    QStringLiteral("body field %1 (%2/%3)").arg(i + 1).arg(f.offset).arg(f.width));
        if (!fault.isEmpty()) return fault;
    }
    // The body must fill up to the trailer exactly; for KE the single field {120, 180} ends at 300
    // = 350 - 50.
    if (at < trailerStart) return who + QStringLiteral("gap at %1 before the trailer").arg(span(at, trailerStart));
    if (at > trailerStart) return who + QStringLiteral("overlap at %1: the body runs into the trailer")
                                           .arg(span(trailerStart, at));

    for (size_t i = 0; i < k.trailer.size(); ++i) {
        // Trailer pieces have widths only, so each is placed at the cursor itself; here just the
        // width test can fail.
        const QString fault = place(at, at, k.trailer[i],
                                    QStringLiteral("trailer piece %1 (%2/%3)").arg(i + 1).arg(at).arg(k.trailer[i]));
        if (!fault.isEmpty()) return fault;
    }
    // The trailer widths must reach L, for example 300 + 1 + 3 + 46 = 350 for KE.
    if (at < k.messageArea) return who + QStringLiteral("gap at %1 before the line end").arg(span(at, k.messageArea));
    if (at > k.messageArea) return who + QStringLiteral("overlap at %1: the trailer runs into the line end")
                                            .arg(span(k.messageArea, at));

    // The two bytes after L are the line end, so a record of L = 2070 must be 2072 bytes long.
    if (k.recordSize != k.messageArea + 2) {
        return who + QStringLiteral("record size %1, but the line end %2 needs %3")
                         .arg(k.recordSize).arg(span(k.messageArea, k.messageArea + 2)).arg(k.messageArea + 2);
    }
    // Empty means the row covers its record exactly.
    return QString();
}

// Only the eight characters after the prefix are tested for being digits; the rest of the name,
// such as ".dat", is not looked at.
bool hasDatedPrefix(const QString& fileName, const QString& prefix) {
    // QFileInfo drops any directory part, so a folder name cannot supply the prefix.
    const QString name = QFileInfo(fileName).fileName();
    // The length test comes before name.at() is indexed; prefix "YE" needs at least 10 characters.
    if (prefix.isEmpty() || name.size() < prefix.size() + 8) return false;
    // The prefix is compared without regard to case, so "yek20240105" matches the prefix YEK.
    if (!name.startsWith(prefix, Qt::CaseInsensitive)) return false;
    for (int i = 0; i < 8; ++i) {
        const QChar c = name.at(prefix.size() + i);
        // Digits must be ASCII '0' to '9'; whether the eight digits form a real date is not
        // checked.
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    }
    return true;
}

// The rows are tried in table order; a later row replaces the current best only when its prefix is
// strictly longer, so of two equal lengths the earlier row is kept.
const SendLayout* sendLayoutForFileName(const QString& fileName) {
    const SendLayout* best = nullptr;
    for (const SendLayout& k : kLayouts) {
        const QString prefix = QString::fromLatin1(k.prefix);
        // The cheap length test runs first and skips hasDatedPrefix for prefixes that could not
        // win. The prefixes are ASCII, so the Latin-1 string length equals qstrlen. Example: for
        // "V_TRSUMBR20240105", V_TRSUM fails because 'B' follows it, and only V_TRSUMBR matches.
        if ((!best || prefix.size() > static_cast<qsizetype>(qstrlen(best->prefix))) && hasDatedPrefix(fileName, prefix)) {
            best = &k;
        }
    }
    // The result is null when no row's prefix is followed directly by eight digits.
    return best;
}

}  // namespace karvent
