/*
 * Holds the fixed table of request-file kinds that the Send scans walk, one constexpr row per
 * prefix, and the two lookups over it. The scans step through sendKinds() by index, so row order
 * is scan order: in one tick, KE files are read before EX_RO files, and BO files before JE files.
 * Each row gives the bytes read per record, the shortest read that still counts, the part of the
 * buffer sent as the message, and what happens to the file and the settings after it is taken. For
 * example, a 351-byte read of a KE file passes accepts() because 351 >= 350, while EX_RO needs the
 * full 2072 bytes.
 */
#include "outbound/send_kinds.h"

namespace karvent {
namespace {

using A = SendKind::Accept;
using E = SendKind::Effect;
using D = SendKind::Disposal;
using P = SendKind::Pacing;

// prefix, record size, accepted when, min read, message length, settings effect,
// file afterwards, pacing started when
constexpr SendKind kKinds[] = {
    {"KE", 352, A::AtLeast, 350, 350, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"EX_RO", 2072, A::Full, 2072, 2070, E::None, D::Move, P::QueueNonEmpty},
    {"EX_RC", 2072, A::Full, 2072, 2070, E::None, D::Move, P::QueueNonEmpty},
    {"EX_RTO", 2072, A::Full, 2072, 2070, E::None, D::Move, P::QueueNonEmpty},
    {"EX_RT", 372, A::Full, 372, 370, E::None, D::Move, P::QueueNonEmpty},
    {"EX_RSO", 2072, A::Full, 2072, 2070, E::SetCheckAtStart, D::Move, P::QueueNonEmpty},
    {"EX_JQR", 2072, A::Full, 2072, 2070, E::SetCheckAtStart, D::Move, P::QueueNonEmpty},
    {"ID", 352, A::AtLeast, 350, 350, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"ID_NEW", 352, A::AtLeast, 350, 350, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"AC", 352, A::AtLeast, 350, 350, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"IQ", 352, A::AtLeast, 350, 352, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"IQ_NEW", 352, A::AtLeast, 350, 352, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"JQ", 352, A::AtLeast, 350, 352, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"YE", 352, A::AtLeast, 350, 352, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"YEK", 352, A::AtLeast, 350, 352, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"YER_CR", 352, A::AtLeast, 350, 352, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"YER_NHR", 352, A::AtLeast, 350, 352, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"IX", 352, A::AtLeast, 350, 352, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"IXK", 352, A::AtLeast, 350, 352, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"INQ", 352, A::AtLeast, 350, 352, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"V_RECVR", 352, A::AtLeast, 350, 350, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"V_TRSUMBR", 352, A::AtLeast, 350, 350, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"V_TRSUM", 352, A::AtLeast, 350, 350, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"V_YEK", 352, A::AtLeast, 350, 352, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"V_YEKNew", 352, A::AtLeast, 350, 352, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"BO", 352, A::AtLeast, 350, 350, E::SetCheckAtStart, D::Move, P::QueueNonEmptyNotConnected},
    {"BOK", 352, A::AtLeast, 350, 350, E::SetCheckAtStart, D::Delete, P::QueueNonEmptyNotConnected},
    {"BI", 352, A::AtLeast, 350, 350, E::SetCheckAtStart, D::Move, P::QueueNonEmptyNotConnected},
    {"P_JE", 352, A::AtLeast, 350, 350, E::ClearCheckAtStart, D::Move, P::QueueNonEmptyNotConnected},
    {"JE", 352, A::AtLeast, 350, 350, E::ClearCheckAtStart, D::Move, P::QueueNonEmptyNotConnected},
    {"EXRS", 352, A::AtLeast, 350, 352, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"EL_BD", 352, A::AtLeast, 350, 350, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"EX_DF", 2072, A::AtLeast, 2070, 2070, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"EL_BDS", 352, A::AtLeast, 350, 350, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"EL_CUSK", 352, A::AtLeast, 350, 350, E::None, D::Move, P::QueueNonEmptyNotConnected},
    {"EX_RGK", 2072, A::AtLeast, 2070, 2070, E::None, D::Move, P::QueueNonEmptyNotConnected},
};

}  // namespace

// The span views the static array itself, so its rows and their indices stay valid for the whole
// run, and a tick can keep its kind index across slices.
std::span<const SendKind> sendKinds() { return kKinds; }

// This walks the table in order and needs an exact, case-sensitive match: "ID" finds only the ID
// row and never ID_NEW, and "ke" finds nothing.
const SendKind* sendKindFor(const QString& prefix) {
    for (const SendKind& k : kKinds) {
        if (prefix == QLatin1String(k.prefix)) return &k;
    }
    // Null for an unknown prefix, so callers must check before they use the row.
    return nullptr;
}

}  // namespace karvent
