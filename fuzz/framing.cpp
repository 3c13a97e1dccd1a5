// The inbound framing over any byte stream, cut into reads in any way.
//
// Input: one byte that chooses how the stream is cut into reads, then the stream.
// Checks: the same stream gives the same messages whether it arrives in one read or in
// many; every header is 120 bytes without NUL; every body is as long as its type code says;
// no byte is lost or counted twice; the cut double-byte fix never grows its text.
#include "check.h"
#include "inbound/framing.h"
#include "message/header.h"
#include "settings/settings_files.h"

#include <cstdint>

using namespace karvent;

namespace {

struct Framed {
    QList<FrameEvent> events;
    FrameState state;
};

// Read sizes from a small generator: mostly short reads, now and then a long one, as a
// socket under load delivers them.
Framed feed(QByteArrayView stream, uint8_t seed) {
    Framed f;
    uint32_t x = seed * 2654435761u + 1;
    qsizetype at = 0;
    while (at < stream.size()) {
        x = x * 1103515245u + 12345u;
        const qsizetype want = (x >> 16) % 8 == 0 ? 1 + (x >> 8) % 2100 : 1 + (x >> 8) % 130;
        const qsizetype n = qMin(want, stream.size() - at);
        const QList<FrameEvent> got = feedFrames(f.state, stream.sliced(at, n));
        for (const FrameEvent& e : got) FUZZ_CHECK(e.lastRead > 0 && e.lastRead <= n);
        f.events += got;
        at += n;
    }
    return f;
}

void checkEvents(const Framed& f, qsizetype streamSize) {
    qsizetype consumed = 0;
    bool bodyDue = false;
    for (const FrameEvent& e : f.events) {
        FUZZ_CHECK(e.header.size() == kHeaderSize);
        FUZZ_CHECK(!e.header.contains('\0'));
        if (e.kind == FrameEvent::Kind::Header) {
            FUZZ_CHECK(!bodyDue);
            consumed += kHeaderSize;
            const std::optional<int> body = inboundBodyLength(msgTypeValue(field(e.header, Field::MsgType)));
            FUZZ_CHECK(e.bodyLength == body.value_or(0));
            bodyDue = body.has_value();
        } else {
            FUZZ_CHECK(bodyDue);
            FUZZ_CHECK(e.bodyLength == 230 || e.bodyLength == 250 || e.bodyLength == 1950);
            FUZZ_CHECK(e.rawBody.size() == e.bodyLength);
            FUZZ_CHECK(e.body == nulToSpace(e.rawBody));
            FUZZ_CHECK(!e.body.contains('\0'));
            consumed += e.bodyLength;
            bodyDue = false;
        }
    }
    FUZZ_CHECK(bodyDue == (f.state.phase == FrameState::Phase::Body));
    FUZZ_CHECK(consumed + f.state.part.size() == streamSize);
    FUZZ_CHECK(f.state.pendingBytes() == (bodyDue ? kHeaderSize : 0) + f.state.part.size());
}

bool sameMessages(const QList<FrameEvent>& a, const QList<FrameEvent>& b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].header != b[i].header || a[i].rawBody != b[i].rawBody ||
            a[i].bodyLength != b[i].bodyLength)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const QByteArrayView stream(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));

    Framed whole;
    whole.events = feedFrames(whole.state, stream);
    checkEvents(whole, stream.size());
    const Framed cut = feed(stream, data[0]);
    checkEvents(cut, stream.size());
    FUZZ_CHECK(sameMessages(whole.events, cut.events));
    FUZZ_CHECK(whole.state.part == cut.state.part);

    for (const FrameEvent& e : whole.events) {
        if (e.kind != FrameEvent::Kind::Message) continue;
        const QByteArray fixed = mendCutDoubleByte(e.body);
        FUZZ_CHECK(fixed.size() == trimControl(e.body).size());
    }
    mendCutDoubleByte(stream.toByteArray());
    return 0;
}
