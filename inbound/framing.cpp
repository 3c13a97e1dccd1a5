/*
 * Turns a connection's byte stream into header and body events, and cleans texts taken from
 * messages. feedFrames keeps the unfinished part in the caller's FrameState between reads: it
 * fills part up to the header size, then up to the body length that the header's type code gives,
 * and emits an event each time a part is full. Header bytes and the body copy get NUL bytes as
 * spaces through nulToSpace.
 */
#include "inbound/framing.h"

#include "message/header.h"
#include "settings/settings_files.h"

#include <cstring>

namespace karvent {

QByteArray nulToSpace(QByteArray bytes) {
    // Most messages hold no zero byte: then nothing is copied.
    if (std::memchr(bytes.constData(), 0, static_cast<size_t>(bytes.size()))) bytes.replace('\0', ' ');
    return bytes;
}

QList<FrameEvent> feedFrames(FrameState& state, QByteArrayView bytes) {
    QList<FrameEvent> events;
    qsizetype at = 0;
    while (at < bytes.size()) {
        const bool inHeader = state.phase == FrameState::Phase::Header;
        const qsizetype capacity = inHeader ? kHeaderSize : state.bodyLength;
        // Never take bytes of the next part: they start the next read's count.
        const qsizetype n = qMin(capacity - state.part.size(), bytes.size() - at);
        state.part.append(bytes.data() + at, n);
        at += n;
        // The part is still short, so the rest comes with a later read.
        if (state.part.size() < capacity) break;

        FrameEvent ev;
        ev.lastRead = static_cast<int>(n);
        if (inHeader) {
            state.header = nulToSpace(std::exchange(state.part, QByteArray()));
            const std::optional<int> body = inboundBodyLength(msgTypeValue(field(state.header, Field::MsgType)));
            ev.kind = FrameEvent::Kind::Header;
            ev.header = state.header;
            ev.bodyLength = body.value_or(0);
            // When the code is unknown, phase stays Header, so the next bytes start a new header.
            if (body) {
                state.phase = FrameState::Phase::Body;
                state.bodyLength = *body;
                state.part.reserve(*body);
            }
        } else {
            ev.kind = FrameEvent::Kind::Message;
            ev.header = state.header;
            ev.rawBody = std::exchange(state.part, QByteArray());
            ev.body = nulToSpace(ev.rawBody);
            ev.bodyLength = state.bodyLength;
            state.phase = FrameState::Phase::Header;
            state.bodyLength = 0;
        }
        events.append(std::move(ev));
    }
    return events;
}

QByteArray mendCutDoubleByte(const QByteArray& text) {
    QByteArray t = trimControl(text);
    if (t.isEmpty() || static_cast<unsigned char>(t.back()) < 0x80) return t;
    qsizetype k = 0;
    while (k < t.size() && static_cast<unsigned char>(t[t.size() - 1 - k]) >= 0x80) ++k;
    if (k % 2 == 1) t.back() = ' ';
    return t;
}

}  // namespace karvent
