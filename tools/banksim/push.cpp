/*
 * Runs the push command: parse fills PushOptions from the arguments, then the messages come either
 * from files through readMessages or from generate, which fills one header-plus-body template and
 * stamps consecutive sequence numbers into copies of it. runPush splits the list into batches and
 * opens one Pusher connection per batch. Each Pusher writes up to window messages ahead and
 * consumes four-byte "1111" acknowledgements in order, returning the absolute index of the first
 * unacknowledged message. The run stops at the first batch that is not fully acknowledged, and the
 * summary, the list of unacknowledged messages and the exit code all come from that one count.
 */
#include "push.h"

#include "message/header.h"
#include "platform/codec.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>

#include <cstdio>
#include <deque>

namespace karvent::banksim {
namespace {

const char* const kPushUsage =
    "Usage: karvent-banksim push --port N [--host ADDR] SOURCE [OPTIONS]\n"
    "\n"
    "Be the bank: connect to the relay's system port, push messages, check that each one is\n"
    "answered with \"1111\", then close the connection (the relay then writes its receive files).\n"
    "\n"
    "Sources (either):\n"
    "  --file F...        messages from files: records of 352, 372 or 2072 bytes ending in\n"
    "                     CR LF, or bare messages, one after another; lengths by type code\n"
    "  --type CODE        generated messages of this seven-digit type code, with:\n"
    "    --count N          how many (1)\n"
    "    --seq N            sequence number of the first (1), counting up\n"
    "    --service S        ServiceCode (VAS)\n"
    "    --bank CC          BankCode (20)\n"
    "    --resp RRRR        RespCode (four spaces)\n"
    "    --party1 T, --party2 T  PartyId1 and PartyId2\n"
    "    --user NAME        the receive-file name part of the header (offsets 101-117)\n"
    "    --body TEXT        the start of the body (spaces after it)\n"
    "    --tx-kind NN       body offset 29 (TxKind of 0200300)\n"
    "    --body-length N    body length when the type code has none the relay knows (0)\n"
    "\n"
    "Options:\n"
    "  --host ADDR        the relay's address (127.0.0.1)\n"
    "  --window N         messages sent ahead of their acknowledgement (1: wait for each)\n"
    "  --batch N          close and connect again after every N messages (0: one connection)\n"
    "  --timeout MS       how long to wait for an acknowledgement (10000)\n"
    "  --hold             keep the connection open after the last acknowledgement until the\n"
    "                     relay closes it (nothing is then filed by this push's disconnect)\n"
    "  --quiet            only the summary line\n"
    "\n"
    "Prints one line per acknowledged message (TYPE SEQNO LENGTH), then\n"
    "  pushed N messages: N acknowledged in S s (R/s)\n"
    "and a line per message that was not acknowledged. Exit code 0 when every message was\n"
    "acknowledged, 1 otherwise, 2 for a usage error, 3 when the relay cannot be reached.\n";

// Defaults match the usage text. A port of -1 means none was given, and parse rejects that; an
// empty type means the messages come from files.
struct PushOptions {
    QString host = QStringLiteral("127.0.0.1");
    int port = -1;
    QStringList files;
    QByteArray type;
    int count = 1;
    int seq = 1;
    QByteArray service = "VAS";
    QByteArray bank = "20";
    QByteArray resp = "    ";
    QByteArray party1 = "BANKSIM";
    QByteArray party2 = "COMPANY";
    QByteArray user;
    QByteArray body;
    QByteArray txKind;
    int bodyLength = 0;
    int window = 1;
    int batch = 0;
    int timeoutMs = 10000;
    bool hold = false;
    bool quiet = false;
};

void printLine(const QByteArray& utf8) {
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stdout);
    std::fputc('\n', stdout);
}

// Rejects non-numbers and values below min and leaves *out untouched on failure. Upper bounds are
// checked by the callers.
bool parseInt(const QString& text, int min, int* out) {
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < min) return false;
    *out = v;
    return true;
}

// Options that take no value are matched first. Every other option consumes the next argument as
// its value, even if that argument starts with "--".
bool parse(const QStringList& args, PushOptions* o, QString* error) {
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--hold")) {
            o->hold = true;
            continue;
        }
        if (a == QLatin1String("--quiet")) {
            o->quiet = true;
            continue;
        }
        if (a == QLatin1String("--file")) {
            while (i + 1 < args.size() && !args[i + 1].startsWith(QLatin1String("--"))) o->files << args[++i];
            if (o->files.isEmpty()) {
                *error = QStringLiteral("--file needs at least one file");
                return false;
            }
            continue;
        }
        if (i + 1 >= args.size()) {
            *error = a + QStringLiteral(" needs a value");
            return false;
        }
        const QString v = args[++i];
        // The size limits below are counted on these converted bytes, not on the characters typed.
        const QByteArray text = toCp949(v);
        bool ok = true;
        if (a == QLatin1String("--port")) {
            ok = parseInt(v, 1, &o->port) && o->port <= 65535;
        } else if (a == QLatin1String("--host")) {
            o->host = v;
        } else if (a == QLatin1String("--type")) {
            o->type = text;
            // The type code is stored before it is checked, but a failed check still ends parsing
            // with an error. It must be seven bytes that msgTypeValue accepts.
            ok = text.size() == 7 && msgTypeValue(text) >= 0;
        } else if (a == QLatin1String("--count")) {
            ok = parseInt(v, 1, &o->count);
        } else if (a == QLatin1String("--seq")) {
            // Capped at 999999 so the first number fits the six-digit sequence field that generate
            // writes.
            ok = parseInt(v, 0, &o->seq) && o->seq <= 999999;
        } else if (a == QLatin1String("--service")) {
            o->service = text;
            ok = text.size() <= 3;
        } else if (a == QLatin1String("--bank")) {
            o->bank = text;
            ok = text.size() <= 2;
        } else if (a == QLatin1String("--resp")) {
            o->resp = text;
            ok = text.size() <= 4;
        } else if (a == QLatin1String("--party1")) {
            o->party1 = text;
        } else if (a == QLatin1String("--party2")) {
            o->party2 = text;
        } else if (a == QLatin1String("--user")) {
            o->user = text;
            ok = text.size() <= 17;
        } else if (a == QLatin1String("--body")) {
            o->body = text;
        } else if (a == QLatin1String("--tx-kind")) {
            o->txKind = text;
            ok = text.size() <= 2;
        } else if (a == QLatin1String("--body-length")) {
            ok = parseInt(v, 0, &o->bodyLength);
        } else if (a == QLatin1String("--window")) {
            ok = parseInt(v, 1, &o->window);
        } else if (a == QLatin1String("--batch")) {
            ok = parseInt(v, 0, &o->batch);
        } else if (a == QLatin1String("--timeout")) {
            ok = parseInt(v, 1, &o->timeoutMs);
        } else {
            *error = QStringLiteral("unknown option: ") + a;
            return false;
        }
        if (!ok) {
            *error = a + QStringLiteral(": not a valid value: ") + v;
            return false;
        }
    }
    if (o->port < 0) {
        *error = QStringLiteral("--port is required");
        return false;
    }
    // Exactly one source: if both are empty, or both are given, it is an error.
    if (o->files.isEmpty() == o->type.isEmpty()) {
        *error = QStringLiteral("give either --file or --type");
        return false;
    }
    return true;
}

// Records of a file: each message's length comes from its type code; a CR LF after a
// message is the end of its record.
bool readMessages(const QString& path, QList<QByteArray>* out, QString* error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = path + QStringLiteral(": ") + f.errorString();
        return false;
    }
    const QByteArray data = f.readAll();
    qsizetype at = 0;
    while (at < data.size()) {
        // The header length is checked first because the type code is read from offset 58, which
        // lies inside the header.
        if (data.size() - at < kHeaderSize) {
            *error = QStringLiteral("%1: offset %2: the file ends inside a header").arg(path).arg(at);
            return false;
        }
        const QByteArray code = data.mid(at + 58, 7);
        // The type code alone picks the message's total length; a code with no known length stops
        // the whole file.
        const std::optional<int> length = inboundMessageLength(msgTypeValue(code));
        if (!length) {
            *error = QStringLiteral("%1: offset %2: type code \"%3\" has no length the relay knows")
                         .arg(path).arg(at).arg(fromCp949(code));
            return false;
        }
        if (data.size() - at < *length) {
            *error = QStringLiteral("%1: offset %2: the file ends inside a %3-byte message").arg(path).arg(at).arg(*length);
            return false;
        }
        // Messages accumulate in out across files, in file order.
        out->append(data.mid(at, *length));
        at += *length;
        // The CR LF is optional, so a file can hold bare messages back to back. A 352-byte record
        // is a 350-byte message plus its CR LF.
        if (data.mid(at, 2) == "\r\n") at += 2;
    }
    return true;
}

QList<QByteArray> generate(const PushOptions& o) {
    // The body length comes from the type code, falling back to --body-length. The message starts
    // as all spaces, so every field not set below stays blank.
    const int body = inboundBodyLength(msgTypeValue(o.type)).value_or(o.bodyLength);
    QByteArray m(kHeaderSize + body, ' ');
    // Read once, so every generated copy carries the same send date and time.
    const QDateTime now = QDateTime::currentDateTime();
    setField(m, Field::ServiceCode, o.service);
    setField(m, Field::ReplyFlag, "1");
    setField(m, Field::PartyId1, o.party1);
    setField(m, Field::PartyId2, o.party2);
    setField(m, Field::BankCode, o.bank);
    setField(m, Field::MsgType, o.type);
    setField(m, Field::SendDate, now.toString(QStringLiteral("yyyyMMdd")).toLatin1());
    setField(m, Field::SendTime, now.toString(QStringLiteral("HHmmss")).toLatin1());
    setField(m, Field::RespCode, o.resp.leftJustified(4, ' '));
    // Bytes 101 to 117 are written directly, padded with spaces to 17.
    m.replace(101, 17, o.user.leftJustified(17, ' '));
    // Text longer than the body is cut: with a 10-byte body, --body ABCDEFGHIJKLMN writes
    // ABCDEFGHIJ.
    if (body > 0) m.replace(kHeaderSize, qMin<qsizetype>(o.body.size(), body), o.body.left(body));
    // Written only when the body reaches offset 30. Right-justification turns "5" into " 5".
    if (!o.txKind.isEmpty() && body >= 31) m.replace(kHeaderSize + 29, 2, o.txKind.rightJustified(2, ' '));

    QList<QByteArray> out;
    out.reserve(o.count);
    for (int i = 0; i < o.count; ++i) {
        // The template is reused and only the sequence number changes; each append keeps the state
        // at that moment. Numbers wrap: --seq 999999 --count 3 gives 999999, 000000, 000001.
        setField(m, Field::MsgSeqNo, QByteArray::number((o.seq + i) % 1000000).rightJustified(6, '0'));
        out.append(m);
    }
    return out;
}

QByteArray describe(const QByteArray& msg) {
    return field(msg, Field::MsgType) + ' ' + field(msg, Field::MsgSeqNo) + ' ' + QByteArray::number(msg.size());
}

// One connection's push: sends, up to `window` ahead, and matches each "1111" to the
// oldest message in flight. Returns how many of msgs were acknowledged, in order.
class Pusher {
public:
    // Keeps a reference, so the options must outlive the Pusher; in runPush both live in the same
    // function.
    explicit Pusher(const PushOptions& o) : o_(o) {}

    bool connect(QString* error) {
        socket_.connectToHost(o_.host, static_cast<quint16>(o_.port));
        if (socket_.waitForConnected(o_.timeoutMs)) return true;
        *error = QStringLiteral("cannot connect to %1:%2: %3").arg(o_.host).arg(o_.port).arg(socket_.errorString());
        return false;
    }

    // Works on the half-open range [from, to). next is the next index to send and acked is the
    // next one awaiting "1111". The return value is an absolute index, which runPush compares with
    // to.
    qsizetype push(const QList<QByteArray>& msgs, qsizetype from, qsizetype to, QString* problem) {
        qsizetype next = from, acked = from;
        QByteArray pending;
        while (acked < to) {
            while (next < to && next - acked < o_.window) socket_.write(msgs[next++]);
            socket_.flush();
            // On a timeout or a close, problem is set from the socket state and the loop ends with
            // acked short of to.
            if (pending.size() < 4 && !socket_.waitForReadyRead(o_.timeoutMs)) {
                *problem = socket_.state() == QAbstractSocket::ConnectedState
                               ? QStringLiteral("no acknowledgement within %1 ms").arg(o_.timeoutMs)
                               : QStringLiteral("the relay closed the connection");
                break;
            }
            pending += socket_.readAll();
            while (pending.size() >= 4 && acked < next) {
                // A partial "111" stays in pending until more bytes arrive; any other prefix stops
                // this connection.
                if (!pending.startsWith("1111")) {
                    *problem = QStringLiteral("unexpected bytes instead of \"1111\": ") +
                               QString::fromLatin1(pending.left(16).toHex(' '));
                    return acked;
                }
                pending.remove(0, 4);
                if (!o_.quiet) printLine(describe(msgs[acked]));
                ++acked;
            }
            // Four or more bytes with nothing left in flight means the relay answered more often
            // than it was sent messages.
            if (pending.size() >= 4 && acked == next) {
                *problem = QStringLiteral("more acknowledgements than messages");
                return acked;
            }
        }
        return acked;
    }

    void close(bool hold) {
        // Flushed first so the lines already printed appear before a wait that may be long or
        // unbounded.
        std::fflush(stdout);
        if (hold) {
            // Until the relay goes away: its end of the connection closes with it.
            while (socket_.state() == QAbstractSocket::ConnectedState) socket_.waitForDisconnected(-1);
            return;
        }
        socket_.disconnectFromHost();
        // Waits only if the disconnect did not complete at once.
        if (socket_.state() != QAbstractSocket::UnconnectedState) socket_.waitForDisconnected(o_.timeoutMs);
    }

private:
    const PushOptions& o_;
    QTcpSocket socket_;
};

}  // namespace

int runPush(const QStringList& args) {
    // --help anywhere among the arguments wins over every other option.
    if (args.contains(QLatin1String("--help")) || args.contains(QLatin1String("-h"))) {
        std::fputs(kPushUsage, stdout);
        return 0;
    }
    PushOptions o;
    QString error;
    if (!parse(args, &o, &error)) {
        std::fprintf(stderr, "karvent-banksim push: %s\n\n%s", error.toLocal8Bit().constData(), kPushUsage);
        return 2;
    }
    QList<QByteArray> msgs;
    if (!o.type.isEmpty()) {
        msgs = generate(o);
    } else {
        for (const QString& f : o.files) {
            // An unreadable or malformed file ends the run with exit code 2 before any connection
            // is made.
            if (!readMessages(f, &msgs, &error)) {
                std::fprintf(stderr, "karvent-banksim push: %s\n", error.toLocal8Bit().constData());
                return 2;
            }
        }
    }

    QElapsedTimer clock;
    clock.start();
    const qsizetype total = msgs.size();
    // A batch of 0 means one connection for everything. qMax keeps the step nonzero when there are
    // no messages. For example, 250 messages with --batch 100 give the ranges 0–100, 100–200 and
    // 200–250.
    const qsizetype perConnection = o.batch > 0 ? o.batch : qMax<qsizetype>(total, 1);
    qsizetype acked = 0;
    QString problem;
    // With no messages the body still runs once, so the relay is connected to and closed even
    // then.
    for (qsizetype from = 0; from < total || (total == 0 && from == 0); from += perConnection) {
        Pusher p(o);
        if (!p.connect(&error)) {
            std::fprintf(stderr, "karvent-banksim push: %s\n", error.toLocal8Bit().constData());
            // Exit code 3 only if the relay was never reached; a failure on a later batch becomes
            // the stopping problem instead.
            if (acked == 0) return 3;
            problem = error;
            break;
        }
        const qsizetype to = qMin(total, from + perConnection);
        acked = p.push(msgs, from, to, &problem);
        // The batch is the last one if it ends the list or stopped short. Only then does --hold
        // keep the connection open.
        const bool last = to >= total || acked < to;
        if (o.hold && last) {
            printLine("holding the connection open: " + QByteArray::number(acked) + " acknowledged");
        }
        p.close(o.hold && last);
        // Stops at the first batch that is not fully acknowledged, so later batches are never sent
        // after a failure.
        if (acked < to || total == 0) break;
    }

    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    printLine(QStringLiteral("pushed %1 messages: %2 acknowledged in %3 s (%4/s)")
                  .arg(total)
                  .arg(acked)
                  .arg(seconds, 0, 'f', 3)
                  .arg(seconds > 0 ? static_cast<double>(acked) / seconds : 0.0, 0, 'f', 0)
                  .toUtf8());
    if (acked < total) {
        if (!problem.isEmpty()) printLine("stopped: " + problem.toUtf8());
        constexpr qsizetype kListed = 20;
        // At most 20 messages are named, starting at the first unacknowledged one. With 100
        // messages and 30 acknowledged, indexes 30 to 49 are listed, then "... and 50 more".
        for (qsizetype i = acked; i < total && i < acked + kListed; ++i) printLine("not acknowledged: " + describe(msgs[i]));
        if (total - acked > kListed) printLine("not acknowledged: ... and " + QByteArray::number(total - acked - kListed) + " more");
    }
    std::fflush(stdout);
    // Exit code 1 covers every shortfall, including a failed connect after some batches had
    // succeeded.
    return acked == total ? 0 : 1;
}

}  // namespace karvent::banksim
