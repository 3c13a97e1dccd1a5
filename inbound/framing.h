#pragma once
// Framing of the bank's byte stream into messages: a 120-byte header, then the body whose
// length the type code selects (none for a code the relay does not know, whose header is
// then the whole message). A pure function over a buffer: the state belongs to one
// connection, bytes go in, completed parts come out; the socket handler acts on them.
#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace karvent {

struct FrameState {
    enum class Phase { Header, Body };
    Phase phase = Phase::Header;
    QByteArray part;       // bytes of the current header or body received so far
    QByteArray header;     // the last completed header (NUL bytes already spaces)
    int bodyLength = 0;    // of the message whose body is being read

    // Bytes of an unfinished message: its header (once complete) and what came of the
    // current part. Zero between messages.
    qsizetype pendingBytes() const {
        return phase == Phase::Body ? header.size() + part.size() : part.size();
    }
};

struct FrameEvent {
    enum class Kind {
        Header,   // a header is complete; bodyLength 0: unknown code, the header is the message
        Message,  // a body is complete; header + body is the message
    };
    Kind kind = Kind::Header;
    QByteArray header;   // 120 bytes, NUL bytes as spaces
    QByteArray rawBody;  // the body as received (Message only)
    QByteArray body;     // the body with NUL bytes as spaces (Message only)
    int bodyLength = 0;  // 230, 250 or 1950; 0 for an unknown code
    // Bytes of this part that the completing read brought: what a reader that reads at most
    // the rest of the current part gets from its last read.
    int lastRead = 0;
};

// Feeds one read's bytes; returns the parts they complete, in order, and advances state.
QList<FrameEvent> feedFrames(FrameState& state, QByteArrayView bytes);

// Every NUL byte becomes a space.
QByteArray nulToSpace(QByteArray bytes);

// The text without leading and trailing bytes of code 0..32; when it then ends in the first
// half of a double-byte character (an odd run of bytes >= 0x80 at its end), that byte is
// replaced by one space.
QByteArray mendCutDoubleByte(const QByteArray& text);

}  // namespace karvent
