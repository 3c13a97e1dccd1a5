/*
 * Turns request, receive and response files into a record-by-record description, as text or as
 * streamed JSON. recognise() picks a file's kind from its name; describeStream() reads its bytes
 * from a Source, settles the record size, and feeds a Sink. The record size comes from the send
 * layout, from the fixed response size, or from the first header's type code. With no record size,
 * the bytes become hex dump lines instead. Every Sink gets head() once, then records or dump
 * lines, then tail() once. runInspect() loads the bank and error-code tables once, opens each file
 * through openRegular(), and streams it to a TextSink or JsonSink.
 */
#include "tools/lib/inspect.h"

#include "message/catalogue.h"
#include "message/header.h"
#include "message/layouts.h"
#include "platform/codec.h"
#include "platform/exclusive_file.h"
#include "settings/paths.h"
#include "settings/settings_files.h"
#include "tools/lib/json_stream.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace karvent {
namespace {

// Receive files: prefix + YYYYMMDD (+ ".dat"/".bak"), or prefix + 17-digit stamp + counter.
constexpr const char* kReceivePrefixes[] = {
    "KER", "JER", "P_JER", "IDR", "IDR_NEW", "ACR", "IQR", "IQR_NEW", "INQR", "JQR", "YEKR",
    "YER", "YER_C", "IXKR", "IXR", "SPR", "SRR", "JPR", "JRR", "FRR", "EXRS_R", "TESTCALL",
    "EX_ROR", "EX_RCR", "EX_RTR", "EX_RYR", "EX_RTOR", "EX_RSR", "EX_RSOR", "V_KE", "V_JE",
    "V_RECV", "V_TRSUMB", "V_TRSUMR", "V_YER", "V_YEKR", "V_YERNew", "V_YEKRNew", "BOR",
    "BOKR", "TI", "BIR", "EL_BDR", "EX_DFR", "EL_BDSR", "EL_CUSR", "EL_CUSKR", "EX_RGR",
    "EX_RGKR",
};
// Records of the replies the relay sent, always 352 bytes.
constexpr const char* kResponsePrefixes[] = {"V_KE_RSP", "V_JE_RSP", "V_JUNGSAN_RSP"};
// The 352 bytes include the two-byte line end, so the message area of a response record is 350
// bytes.
constexpr int kResponseRecordSize = 352;

enum class Family { Request, Receive, Response, Unknown };

// layout is set only for Request files; prefix stays empty when nothing in the name is recognised.
struct Recognised {
    Family family = Family::Unknown;
    QString prefix;
    const SendLayout* layout = nullptr;
};

// Checks every request, receive and response prefix against the name. Because consider() replaces
// only on a strictly longer prefix, the longest matching prefix wins. On equal length, the one
// tried first is kept, in the order request, receive, response. The seven-digit type-code name is
// tried only when no prefix matched, and its digits become the prefix.
Recognised recognise(const QString& path) {
    Recognised r;
    const QString name = QFileInfo(path).fileName();
    auto consider = [&](const QString& prefix, Family family) {
        if (prefix.size() > r.prefix.size() && hasDatedPrefix(name, prefix)) {
            r.family = family;
            r.prefix = prefix;
        }
    };
    for (const SendLayout& k : sendLayouts()) consider(QString::fromLatin1(k.prefix), Family::Request);
    for (const char* p : kReceivePrefixes) consider(QString::fromLatin1(p), Family::Receive);
    for (const char* p : kResponsePrefixes) consider(QString::fromLatin1(p), Family::Response);
    if (r.family == Family::Request) r.layout = sendLayoutFor(r.prefix);
    // The files of the one kind named by its type code: 0811100_20240105.dat
    static const QRegularExpression typeCodeName(QStringLiteral("^(\\d{7})_\\d{8}"));
    const QRegularExpressionMatch m = typeCodeName.match(name);
    if (r.family == Family::Unknown && m.hasMatch()) {
        r.family = Family::Receive;
        r.prefix = m.captured(1);
    }
    return r;
}

bool isTrailByte(unsigned char c) {
    return (c >= 0x41 && c <= 0x5A) || (c >= 0x61 && c <= 0x7A) || (c >= 0x81 && c <= 0xFE);
}

// One double-byte character, or a null QChar when the pair maps to nothing.
QChar decodePair(unsigned char lead, unsigned char trail) {
    // One iconv conversion per distinct pair; the inspector runs on one thread.
    static QHash<quint16, QChar> cache;
    // The lead byte goes high and the trail byte low, so lead 0xB0 with trail 0xA1 gives the key
    // 0xB0A1.
    const quint16 key = static_cast<quint16>(lead << 8 | trail);
    const auto it = cache.constFind(key);
    if (it != cache.constEnd()) return *it;
    const char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    const QString s = fromCp949(QByteArray(pair, 2));
    // A pair that decodes to anything but exactly one character, or to U+FFFD, is cached as a null
    // QChar, so the failed lookup is not repeated. visibleTextOf then shows the lead byte as hex.
    const QChar c = (s.size() == 1 && s.at(0) != QChar::ReplacementCharacter) ? s.at(0) : QChar();
    cache.insert(key, c);
    return c;
}

// Two uppercase hex digits, zero-padded: byte 0x1b becomes \x1B.
QString hexByte(unsigned char c) {
    return QStringLiteral("\\x") + QStringLiteral("%1").arg(c, 2, 16, QLatin1Char('0')).toUpper();
}

QString trimmedDescription(const QByteArray& code) {
    QByteArray d = messageTypeName(code);
    while (d.endsWith(' ')) d.chop(1);
    return visibleTextOf(d);
}

// What every record of a run needs besides its bytes.
struct Context {
    // These are references, so the tables must outlive every Context; runInspect keeps them in a
    // heap-held Tables for the whole run.
    const BankTable& banks;
    const ErrorCodeTable& codes;
};

// mid() clips at the end of the record, and "cut" then holds how many bytes were present. For a
// 30-byte record, offset 20 and width 16 give a 10-byte value and cut 10.
QJsonObject piece(const QByteArray& record, int offset, int width, const QString& name = QString()) {
    QJsonObject p;
    if (!name.isEmpty()) p[QStringLiteral("name")] = name;
    p[QStringLiteral("offset")] = offset;
    p[QStringLiteral("width")] = width;
    const QByteArray bytes = record.mid(offset, width);
    p[QStringLiteral("value")] = visibleTextOf(bytes);
    if (bytes.size() < width) p[QStringLiteral("cut")] = static_cast<int>(bytes.size());
    return p;
}

// Pieces from `offset` on, as many as reach into the record's bytes.
void addPiece(QJsonArray& into, const QByteArray& record, int offset, int width, const QString& name = QString()) {
    // A piece that starts at or past the record's end is left out entirely, rather than shown with
    // an empty value.
    if (offset < record.size()) into.append(piece(record, offset, width, name));
}

// number counts from 1, and offset is the record's position in the file. Only a short final record
// has "complete" false.
QJsonObject describeRecord(const QByteArray& record, int number, qint64 offset, int recordSize,
                           int messageArea, const SendLayout* layout, const Context& ctx) {
    QJsonObject r;
    r[QStringLiteral("number")] = number;
    r[QStringLiteral("offset")] = offset;
    r[QStringLiteral("length")] = static_cast<int>(record.size());
    r[QStringLiteral("complete")] = record.size() == recordSize;

    QJsonArray header;
    for (const HeaderFieldSpec& f : headerFields()) {
        addPiece(header, record, f.offset, f.width, QString::fromLatin1(f.name));
    }
    r[QStringLiteral("header")] = header;

    // A header field that is only partly present still appears in the header pieces, marked cut,
    // but is neither named nor looked up.
    auto whole = [&](Field f) {
        const HeaderFieldSpec& s = headerField(f);
        return record.size() >= s.offset + s.width;
    };
    if (whole(Field::MsgType)) {
        const QByteArray code = field(record, Field::MsgType);
        r[QStringLiteral("msgType")] = QJsonObject{{QStringLiteral("code"), visibleTextOf(code)},
                                                   {QStringLiteral("description"), trimmedDescription(code)}};
    }
    if (whole(Field::BankCode)) {
        const QByteArray bank = field(record, Field::BankCode);
        r[QStringLiteral("bank")] = QJsonObject{{QStringLiteral("code"), visibleTextOf(bank)},
                                                {QStringLiteral("name"), visibleTextOf(getBankName(ctx.banks, bank))}};
    }
    // The bank code is required too, because the response text is looked up by bank and code
    // together.
    if (whole(Field::RespCode) && whole(Field::BankCode)) {
        const QByteArray bank = field(record, Field::BankCode);
        const QByteArray resp = field(record, Field::RespCode);
        // Four spaces: the message carries no response, so there is nothing to name.
        const QString text = resp == "    " ? QString() : visibleTextOf(respCodeText(ctx.codes, bank, resp));
        r[QStringLiteral("resp")] = QJsonObject{{QStringLiteral("code"), visibleTextOf(resp)},
                                                {QStringLiteral("normal"), isNormalResp(resp)},
                                                {QStringLiteral("text"), text}};
    }

    QJsonArray body;
    QJsonArray trailer;
    if (layout) {
        for (const FieldSpan& f : layout->body) addPiece(body, record, f.offset, f.width);
        // The trailer starts 50 bytes before the end of the message area, and its widths are laid
        // end to end. A 300-byte message area puts the first trailer piece at offset 250.
        int at = messageArea - 50;
        for (int w : layout->trailer) {
            addPiece(trailer, record, at, w);
            at += w;
        }
    } else {
        // Without a send layout, the body is a single piece from the end of the header to the end
        // of the message area.
        addPiece(body, record, kHeaderSize, messageArea - kHeaderSize);
    }
    if (!body.isEmpty()) r[QStringLiteral("body")] = body;
    if (!trailer.isEmpty()) r[QStringLiteral("trailer")] = trailer;
    // The bytes after the message area are the line end, normally two bytes, since recordSize is
    // messageArea + 2 in each case describeStream sets.
    if (record.size() > messageArea) r[QStringLiteral("lineEnd")] = piece(record, messageArea, recordSize - messageArea);
    return r;
}

// Hex and text dump lines of bytes that cannot be read as records; `base` is the offset of
// the first byte in the file.
QStringList dumpLines(const QByteArray& data, qint64 base) {
    // Each line holds 16 bytes, with the file offset as 8 hex digits. A short last line is padded
    // with three spaces per missing byte, so the text column stays aligned.
    QStringList lines;
    for (qsizetype at = 0; at < data.size(); at += 16) {
        QString hex;
        QString text;
        for (qsizetype i = at; i < at + 16; ++i) {
            if (i < data.size()) {
                const auto c = static_cast<unsigned char>(data[i]);
                hex += QStringLiteral("%1 ").arg(c, 2, 16, QLatin1Char('0'));
                // Only printable ASCII is shown in the text column; every other byte becomes '.'.
                text += (c >= 0x20 && c < 0x7F) ? QChar(c) : QChar('.');
            } else {
                hex += QStringLiteral("   ");
            }
        }
        lines.append(QStringLiteral("%1  %2 |%3|").arg(base + at, 8, 16, QLatin1Char('0')).arg(hex, text));
    }
    return lines;
}

QString familyName(Family f) {
    switch (f) {
    case Family::Request: return QStringLiteral("request");
    case Family::Receive: return QStringLiteral("receive");
    case Family::Response: return QStringLiteral("response");
    case Family::Unknown: break;
    }
    return QStringLiteral("unknown");
}

// Where a file's description goes, piece by piece as it is read: the head (path, size,
// kind, record size, notes), each record or dump line, then the tail (whole records,
// problems). A file that cannot be read gets the head with its "error" and the tail.
class Sink {
public:
    virtual ~Sink() = default;
    // Called once per file, before any record() or dumpLine(); tail() follows once after the last
    // of them.
    virtual void head(const QJsonObject& file) = 0;
    virtual void record(const QJsonObject& r) = 0;
    virtual void dumpLine(const QString& line) = 0;
    virtual void tail(const QJsonObject& file) = 0;
};

// The bytes of one file, read in order, at most `size` of them: the size the file had when
// it was opened (a file that grows while it is shown is shown as it was).
class Source {
public:
    virtual ~Source() = default;
    // Fixed when the source is made; next() never returns more than this in total.
    virtual qint64 size() const = 0;
    // Up to n further bytes; fewer at the end, or when reading fails (error() says why).
    virtual QByteArray next(qint64 n) = 0;
    virtual QString error() const { return {}; }
};

// Holds a reference, so the array must outlive the source. next() returns an empty array once
// every byte has been handed out.
class BytesSource final : public Source {
public:
    explicit BytesSource(const QByteArray& data) : data_(data) {}
    qint64 size() const override { return data_.size(); }
    QByteArray next(qint64 n) override {
        const QByteArray out = data_.mid(at_, n);
        at_ += out.size();
        return out;
    }

private:
    const QByteArray& data_;
    qint64 at_ = 0;
};

// Owns the descriptor and closes it on destruction. Copies are deleted so the descriptor is closed
// exactly once.
class FileSource final : public Source {
public:
    FileSource(int fd, qint64 size) : fd_(fd), size_(size) {}
    ~FileSource() override { ::close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    qint64 size() const override { return size_; }
    QByteArray next(qint64 n) override {
        // Each read is capped at size_ - at_, so bytes appended after the file was opened are
        // never read.
        QByteArray out(static_cast<qsizetype>(qMin(n, size_ - at_)), Qt::Uninitialized);
        qsizetype got = 0;
        while (got < out.size()) {
            const ssize_t r = ::read(fd_, out.data() + got, static_cast<size_t>(out.size() - got));
            // An interrupted read is retried. A read of 0 ends the loop without setting error_,
            // which describeStream reports as the file shrinking.
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) error_ = QString::fromLocal8Bit(std::strerror(errno));
            if (r <= 0) break;
            got += r;
        }
        out.truncate(got);
        at_ += got;
        return out;
    }
    QString error() const override { return error_; }

private:
    int fd_;
    qint64 size_;
    qint64 at_ = 0;
    QString error_;
};

// Problems listed by name; beyond these only counted, so a file of a million bad records
// takes no more memory than one of a thousand.
constexpr int kProblemsListed = 1000;

// count keeps rising past kProblemsListed, so problemCount is the true total while listed holds
// only the first 1000.
struct Problems {
    QJsonArray listed;
    qint64 count = 0;
    void add(const QString& p) {
        if (++count <= kProblemsListed) listed.append(p);
    }
};

// The description of a file's bytes, record by record into `sink`: its kind by the name, its
// records field by field.
void describeStream(const QString& path, Source& source, const Context& ctx, Sink& sink) {
    QJsonObject file;
    file[QStringLiteral("path")] = path;
    const qint64 size = source.size();
    file[QStringLiteral("size")] = size;

    const Recognised kind = recognise(path);
    file[QStringLiteral("kind")] = familyName(kind.family);
    if (!kind.prefix.isEmpty()) file[QStringLiteral("prefix")] = kind.prefix;

    // The first header decides the record size of a file not known by its name.
    QByteArray pending = source.next(kHeaderSize);
    QJsonArray notes;
    Problems problems;
    int recordSize = 0;
    int messageArea = 0;
    // When the bytes stop before the end of the type code, firstType stays empty and no length is
    // found.
    const QByteArray firstType = pending.size() >= headerField(Field::MsgType).offset + 7
                                     ? field(pending, Field::MsgType) : QByteArray();
    // Computed for every file, but used only when the file has neither a send layout nor a
    // response name.
    const std::optional<int> firstLength = inboundMessageLength(msgTypeValue(firstType));

    if (kind.layout) {
        recordSize = kind.layout->recordSize;
        messageArea = kind.layout->messageArea;
        file[QStringLiteral("messageLength")] = kind.layout->messageLength();
    } else if (kind.family == Family::Response) {
        recordSize = kResponseRecordSize;
        messageArea = recordSize - 2;
    } else {
        if (kind.family == Family::Unknown) {
            notes.append(QStringLiteral("unknown file kind: the name does not start with a request, receive "
                                        "or response prefix followed by a date"));
        }
        if (size == 0) {
            notes.append(QStringLiteral("the file is empty"));
        } else if (firstLength) {
            // A first type code whose messages are 300 bytes gives 302-byte records, the extra two
            // for the line end.
            messageArea = *firstLength;
            recordSize = messageArea + 2;
            notes.append(QStringLiteral("records of %1 bytes, by the type code %2 of the first header")
                             .arg(recordSize).arg(visibleTextOf(firstType)));
        } else {
            notes.append(firstType.isEmpty()
                             ? QStringLiteral("too short for a header: shown as a dump")
                             : QStringLiteral("the first header's type code [%1] has no known message length: "
                                              "shown as a dump").arg(visibleTextOf(firstType)));
        }
    }
    // A recordSize of 0 means the file is shown as a dump, and no recordSize key is written.
    if (recordSize > 0) file[QStringLiteral("recordSize")] = recordSize;
    if (!notes.isEmpty()) file[QStringLiteral("notes")] = notes;
    // The head goes out before any byte past the first header is read, so streaming sinks can
    // print it and open their arrays at once.
    sink.head(file);

    qint64 read = 0;
    if (recordSize > 0) {
        int number = 0;
        for (;;) {
            // Tops pending up to one record. On the first pass it already holds the header bytes,
            // so only the remainder is fetched.
            if (pending.size() < recordSize) pending += source.next(recordSize - pending.size());
            // Nothing more to read, whether at the end of the file or after a failed read.
            if (pending.isEmpty()) break;
            // The record is moved out and pending reset, so the next pass starts from an empty
            // buffer.
            const QByteArray record = std::move(pending);
            pending = QByteArray();
            const qint64 at = read;
            read += record.size();
            ++number;
            sink.record(describeRecord(record, number, at, recordSize, messageArea, kind.layout, ctx));
            // A short record can only be the last one read, so the loop stops after reporting it.
            if (record.size() < recordSize) {
                problems.add(QStringLiteral("record %1 at offset %2 is incomplete: %3 bytes of %4")
                                 .arg(number).arg(at).arg(record.size()).arg(recordSize));
                break;
            }
            // The line end is expected at messageArea; a record whose two bytes there differ is
            // still described, and only a problem is noted.
            if (record.mid(messageArea, 2) != "\r\n") {
                problems.add(QStringLiteral("record %1 at offset %2 does not end in \\r\\n but in [%3]")
                                 .arg(number).arg(at).arg(visibleTextOf(record.mid(messageArea, 2))));
            }
            // Inbound records are as long as their type code says; another length means
            // the file is not read as it was written.
            if (!kind.layout) {
                // Every record of a file without a layout is checked against its own type code.
                // Type codes with no known length are not flagged.
                const QByteArray type = field(record, Field::MsgType);
                const std::optional<int> len = inboundMessageLength(msgTypeValue(type));
                if (len && *len != messageArea) {
                    problems.add(QStringLiteral("record %1 at offset %2 has type code %3, whose messages are "
                                                "%4 bytes, in a file of %5-byte messages")
                                     .arg(number).arg(at).arg(visibleTextOf(type)).arg(*len).arg(messageArea));
                }
            }
        }
        // Counts only full records: 700 bytes of 302-byte records give 2 whole records, the
        // remaining 96 bytes being the incomplete one.
        file[QStringLiteral("wholeRecords")] = read / recordSize;
    } else {
        // Whole lines of 16 bytes per piece, so the offsets run on.
        for (QByteArray piece = pending; !piece.isEmpty(); piece = source.next(64 * 1024)) {
            // When more bytes remain, a piece that is not a multiple of 16 is topped up to the
            // next multiple, so only the file's last line is short. A 20-byte piece gets 12 more
            // and becomes 32.
            if (piece.size() % 16 && read + piece.size() < size) piece += source.next(16 - piece.size() % 16);
            for (const QString& line : dumpLines(piece, read)) sink.dumpLine(line);
            read += piece.size();
        }
    }
    // Reached after either loop. A failed read supplies its reason; otherwise the file ended
    // before the size taken at opening.
    if (read < size) {
        const QString why = source.error();
        problems.add(QStringLiteral("only %1 of %2 bytes could be read (%3)")
                         .arg(read).arg(size).arg(why.isEmpty() ? QStringLiteral("the file shrank while it was read") : why));
    }
    // problems and problemCount are written only when at least one problem was added.
    if (problems.count > 0) {
        file[QStringLiteral("problems")] = problems.listed;
        file[QStringLiteral("problemCount")] = problems.count;
    }
    sink.tail(file);
}

// Collects the description into one object (tests, the fuzz target: small inputs).
class CollectSink final : public Sink {
public:
    // Writes into the caller's object. head() replaces it wholesale, and tail() merges the final
    // keys over it.
    explicit CollectSink(QJsonObject& file) : file_(file) {}
    void head(const QJsonObject& file) override { file_ = file; }
    void record(const QJsonObject& r) override { records_.append(r); }
    void dumpLine(const QString& line) override { dump_.append(line); }
    void tail(const QJsonObject& file) override {
        for (auto it = file.begin(); it != file.end(); ++it) file_[it.key()] = it.value();
        // A records array is added only when the file was read as records, so a file shown as a
        // dump, or a failed file, has none.
        if (file_.contains(QStringLiteral("recordSize"))) file_[QStringLiteral("records")] = records_;
        if (!dump_.isEmpty()) file_[QStringLiteral("dump")] = dump_;
    }

private:
    QJsonObject& file_;
    QJsonArray records_;
    QJsonArray dump_;
};

// ---- text rendering of the same description ----

QString pieceLine(const QJsonObject& p, int nameWidth) {
    // The offset is right-aligned and the width left-aligned in four columns each: offset 12,
    // width 8 gives "  12/8   " after the four leading spaces.
    QString line = QStringLiteral("    %1/%2").arg(p[QStringLiteral("offset")].toInt(), 4)
                       .arg(p[QStringLiteral("width")].toInt(), -4);
    // nameWidth 0 leaves out the name column. Header pieces pass 11 so their names line up.
    if (nameWidth > 0) line += QStringLiteral(" %1").arg(p[QStringLiteral("name")].toString(), -nameWidth);
    line += QStringLiteral(" [%1]").arg(p[QStringLiteral("value")].toString());
    if (p.contains(QStringLiteral("cut"))) {
        line += QStringLiteral(" (cut: %1 of %2 bytes)").arg(p[QStringLiteral("cut")].toInt())
                    .arg(p[QStringLiteral("width")].toInt());
    }
    return line;
}

void renderPieces(QTextStream& out, const QString& title, const QJsonArray& pieces) {
    // An empty array prints nothing, not even its title.
    if (pieces.isEmpty()) return;
    out << "  " << title << '\n';
    for (const QJsonValue& v : pieces) out << pieceLine(v.toObject(), 0) << '\n';
}

// Header pieces are followed by their decoded meaning: the type description, the bank name, or the
// response text.
void renderRecord(QTextStream& out, const QJsonObject& r) {
    const int length = r[QStringLiteral("length")].toInt();
    out << "record " << r[QStringLiteral("number")].toInt() << " at offset "
        << r[QStringLiteral("offset")].toInteger() << " (" << length << " bytes";
    if (!r[QStringLiteral("complete")].toBool()) out << ", incomplete";
    out << ")\n";

    out << "  header\n";
    const QJsonObject type = r[QStringLiteral("msgType")].toObject();
    const QJsonObject bank = r[QStringLiteral("bank")].toObject();
    const QJsonObject resp = r[QStringLiteral("resp")].toObject();
    for (const QJsonValue& v : r[QStringLiteral("header")].toArray()) {
        const QJsonObject p = v.toObject();
        QString line = pieceLine(p, 11);
        const QString name = p[QStringLiteral("name")].toString();
        if (name == QLatin1String("MsgType") && !type.isEmpty()) {
            const QString d = type[QStringLiteral("description")].toString();
            if (!d.isEmpty()) line += QStringLiteral("  ") + d;
        } else if (name == QLatin1String("BankCode") && !bank.isEmpty()) {
            line += QStringLiteral("  ") + bank[QStringLiteral("name")].toString();
        } else if (name == QLatin1String("RespCode") && !resp.isEmpty()) {
            const QString t = resp[QStringLiteral("text")].toString();
            // An empty text covers both the four-space code and a code the error table has no text
            // for.
            line += t.isEmpty() ? QStringLiteral("  (no response)") : QStringLiteral("  ") + t;
        }
        out << line << '\n';
    }
    renderPieces(out, QStringLiteral("body"), r[QStringLiteral("body")].toArray());
    renderPieces(out, QStringLiteral("trailer"), r[QStringLiteral("trailer")].toArray());
    if (r.contains(QStringLiteral("lineEnd"))) {
        // lineEnd is a single piece, wrapped in an array so it prints the same way as the other
        // sections.
        renderPieces(out, QStringLiteral("line end"), QJsonArray{r[QStringLiteral("lineEnd")]});
    }
}

// The description as text, printed as it comes.
class TextSink final : public Sink {
public:
    explicit TextSink(QTextStream& out) : out_(out) {}

    void head(const QJsonObject& file) override {
        out_ << "== " << file[QStringLiteral("path")].toString() << '\n';
        // A file that could not be opened gets only its path and error; tail() still closes it
        // with a blank line.
        if (file.contains(QStringLiteral("error"))) {
            out_ << "error: " << file[QStringLiteral("error")].toString() << '\n';
            return;
        }
        const QString kind = file[QStringLiteral("kind")].toString();
        out_ << "kind: " << kind << " file";
        if (file.contains(QStringLiteral("prefix"))) out_ << ' ' << file[QStringLiteral("prefix")].toString();
        if (file.contains(QStringLiteral("recordSize"))) {
            out_ << ", records of " << file[QStringLiteral("recordSize")].toInt() << " bytes";
        }
        if (file.contains(QStringLiteral("messageLength"))) {
            out_ << ", each sent as a " << file[QStringLiteral("messageLength")].toInt() << "-byte message";
        }
        out_ << '\n';
        const qint64 size = file[QStringLiteral("size")].toInteger();
        out_ << "size: " << size << " bytes";
        if (file.contains(QStringLiteral("recordSize"))) {
            const int rs = file[QStringLiteral("recordSize")].toInt();
            // Worked out from the file size rather than from wholeRecords, which the head does not
            // carry. A 700-byte file of 302-byte records prints "2 whole records and 96 bytes
            // over".
            out_ << ", " << size / rs << (size / rs == 1 ? " whole record" : " whole records");
            if (size % rs) out_ << " and " << size % rs << " bytes over";
        }
        out_ << '\n';
        for (const QJsonValue& n : file[QStringLiteral("notes")].toArray()) out_ << "note: " << n.toString() << '\n';
    }
    void record(const QJsonObject& r) override { renderRecord(out_, r); }
    void dumpLine(const QString& line) override { out_ << line << '\n'; }
    void tail(const QJsonObject& file) override {
        const QJsonArray problems = file[QStringLiteral("problems")].toArray();
        for (const QJsonValue& p : problems) out_ << "problem: " << p.toString() << '\n';
        // problemCount minus the listed ones: 1500 problems print 1000 lines, then "500 more, not
        // listed".
        const qint64 more = file[QStringLiteral("problemCount")].toInteger() - problems.size();
        if (more > 0) out_ << "problem: " << more << " more, not listed\n";
        out_ << '\n';
    }

private:
    QTextStream& out_;
};

// The description as the elements of the "files" array of --json, written as they come.
class JsonSink final : public Sink {
public:
    explicit JsonSink(QTextStream& out) : out_(out) {}

    // Writes the JSON by hand so each record can go out as it arrives. files_ decides the comma
    // between file objects, and keys_ the comma between keys. The records or dump array is opened
    // here; a dump array is opened only for a readable, non-empty file, the same condition under
    // which describeStream produces dump lines.
    void head(const QJsonObject& file) override {
        out_ << (files_++ == 0 ? "\n        {" : ",\n        {");
        keys_ = 0;
        for (auto it = file.begin(); it != file.end(); ++it) key(it.key(), it.value());
        if (file.contains(QStringLiteral("recordSize"))) {
            open(QStringLiteral("records"));
        } else if (!file.contains(QStringLiteral("error")) && file[QStringLiteral("size")].toInteger() > 0) {
            open(QStringLiteral("dump"));
        }
    }
    void record(const QJsonObject& r) override { element(indentedJson(r, 4)); }
    void dumpLine(const QString& line) override { element(jsonString(line)); }
    void tail(const QJsonObject& file) override {
        // Closes the open array, writing "[]" when it received no element.
        if (inArray_) out_ << (elements_ > 0 ? "\n            ]" : "]");
        inArray_ = false;
        // The head keys are already written. The tail object still carries them, so only the keys
        // added after head() are written here, which keeps keys from repeating.
        for (const char* k : {"wholeRecords", "problems", "problemCount"}) {
            if (file.contains(QLatin1String(k))) key(QLatin1String(k), file[QLatin1String(k)]);
        }
        out_ << "\n        }";
    }
    bool any() const { return files_ > 0; }

private:
    // The first key of an object is written without a leading comma.
    void key(const QString& name, const QJsonValue& value) {
        out_ << (keys_++ == 0 ? "\n            " : ",\n            ") << jsonString(name) << ": "
             << jsonValueText(value, 3);
    }
    void open(const QString& name) {
        out_ << (keys_++ == 0 ? "\n            " : ",\n            ") << jsonString(name) << ": [";
        inArray_ = true;
        elements_ = 0;
    }
    // elements_ counts only within the current array; open() resets it.
    void element(const QString& text) {
        out_ << (elements_++ == 0 ? "\n                " : ",\n                ") << text;
    }

    QTextStream& out_;
    int files_ = 0;
    int keys_ = 0;
    bool inArray_ = false;
    qint64 elements_ = 0;
};

// Opens a file to inspect: regular files only, as the relay takes them, through a link to
// one; a FIFO, socket, device or folder is named and never opened (a FIFO would wait for a
// writer, /dev/zero never end, and opening some devices acts on them). Returns the
// descriptor, or -1 with the reason.
int openRegular(const QString& path, qint64* size, QString* error) {
    // stat() follows links, so a link to a regular file is accepted. lstat() is used only to
    // mention the link in the message.
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0) {
        *error = QStringLiteral("%1: cannot be read: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("%1: is a folder, not a file").arg(path);
        return -1;
    }
    struct stat link {};
    const bool viaLink = ::lstat(native.constData(), &link) == 0 && S_ISLNK(link.st_mode);
    if (!S_ISREG(st.st_mode)) {
        *error = QStringLiteral("%1: %2%3: only regular files are inspected")
                     .arg(path, notRegularFileText(st.st_mode), viaLink ? QStringLiteral(" (behind a symbolic link)") : QString());
        return -1;
    }
    // O_NONBLOCK: a file swapped for a FIFO since the look above must not hold us up.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno == EWOULDBLOCK
                     ? QStringLiteral("%1: held by another process (the relay may be taking it): try again").arg(path)
                     : QStringLiteral("%1: cannot be read: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return -1;
    }
    struct stat opened {};
    // The opened descriptor must be the same regular file, by device and inode, that stat() saw;
    // otherwise it is closed and refused.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        ::close(fd);
        *error = QStringLiteral("%1: replaced while it was opened: not read").arg(path);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *size = opened.st_size;
    return fd;
}

// One file into the sink; false (with the reason) when it cannot be read.
bool inspectFile(const QString& path, const Context& ctx, Sink& sink, QString* error) {
    qint64 size = 0;
    const int fd = openRegular(path, &size, error);
    // The same path-and-error object goes to both head() and tail(), so every sink still brackets
    // the file.
    if (fd < 0) {
        const QJsonObject file{{QStringLiteral("path"), path}, {QStringLiteral("error"), *error}};
        sink.head(file);
        sink.tail(file);
        return false;
    }
    // The source takes over the descriptor and closes it when it goes out of scope.
    FileSource source(fd, size);
    describeStream(path, source, ctx, sink);
    return true;
}

void usage(QTextStream& s) {
    s << "usage: karvent inspect [--json] FILE...\n"
         "Shows request, receive and response files record by record. Bytes are CP949;\n"
         "other bytes appear as \\xNN, line ends as \\r\\n, a backslash as \\\\.\n";
}

struct Tables {
    BankTable banks;
    ErrorCodeTable codes;
};

// Bank.dat and ErrorCode.dat of the working root; a missing one only costs the names.
void loadTables(const QString& appDir, Tables& ctx, QJsonArray& notes) {
    // A table that cannot be loaded only adds a note saying what is lost; the lookups still run
    // against it. A loaded table adds nothing.
    const Paths paths = initPaths(appDir);
    auto load = [&](const QString& path, char* bytes, int size, const QString& without) {
        QString error;
        switch (loadRecordFile(path, bytes, size, nullptr, &error)) {
        case LoadResult::Loaded: break;
        case LoadResult::Missing:
            notes.append(QStringLiteral("%1 not found: %2").arg(path, without));
            break;
        case LoadResult::Busy:
            notes.append(QStringLiteral("%1 is held by another process: %2").arg(path, without));
            break;
        case LoadResult::Failed:
            notes.append(QStringLiteral("%1 cannot be read (%2): %3").arg(path, error, without));
            break;
        }
    };
    load(paths.bankFile, ctx.banks.bytes.data(), BankTable::kSize, QStringLiteral("banks shown by code"));
    load(paths.errorCodeFile, ctx.codes.bytes.data(), ErrorCodeTable::kSize,
         QStringLiteral("response codes shown as they are"));
}

}  // namespace

// Backslash is doubled, so a literal backslash cannot be mistaken for an escape. Printable ASCII
// passes through, and CR, LF and tab become \r, \n and \t. A lead byte followed by a valid trail
// byte is decoded as one character; anything else becomes \xNN. Bytes 'A', 0x0D, 0x0A give
// "A\r\n", and a lead byte at the very end gives its hex form.
QString visibleTextOf(const QByteArray& cp949) {
    QString s;
    s.reserve(cp949.size());
    for (qsizetype i = 0; i < cp949.size(); ++i) {
        const auto c = static_cast<unsigned char>(cp949[i]);
        if (c == '\\') {
            s += QStringLiteral("\\\\");
        } else if (c >= 0x20 && c < 0x7F) {
            s += QChar(c);
        } else if (c == '\r') {
            s += QStringLiteral("\\r");
        } else if (c == '\n') {
            s += QStringLiteral("\\n");
        } else if (c == '\t') {
            s += QStringLiteral("\\t");
        } else if (c >= 0x81 && c <= 0xFE && i + 1 < cp949.size() &&
                   isTrailByte(static_cast<unsigned char>(cp949[i + 1]))) {
            const QChar d = decodePair(c, static_cast<unsigned char>(cp949[i + 1]));
            // When the pair does not decode, only the lead byte is shown as hex. The trail byte is
            // handled on its own in the next pass.
            if (d.isNull()) {
                s += hexByte(c);
            } else {
                s += d;
                ++i;
            }
        } else {
            s += hexByte(c);
        }
    }
    return s;
}

// Holds the whole description in memory; the source reads from data, which lives for the whole
// call.
QJsonObject describeFileBytes(const QString& path, const QByteArray& data, const BankTable& banks,
                              const ErrorCodeTable& codes) {
    QJsonObject file;
    CollectSink sink(file);
    BytesSource source(data);
    describeStream(path, source, Context{banks, codes}, sink);
    return file;
}

// Replays a collected object through TextSink in the order head, records, dump, tail, giving the
// same text as a live run.
QString renderFileText(const QJsonObject& file) {
    QString text;
    QTextStream out(&text);
    TextSink sink(out);
    sink.head(file);
    for (const QJsonValue& r : file[QStringLiteral("records")].toArray()) sink.record(r.toObject());
    for (const QJsonValue& l : file[QStringLiteral("dump")].toArray()) sink.dumpLine(l.toString());
    sink.tail(file);
    out.flush();
    return text;
}

// "--" ends options, so a file named like an option can still be given; a lone "-" counts as a
// file. An unknown option or no file returns 2. An unreadable file sets status 1, but the
// remaining files are still shown, and the reasons go to err after all output.
int runInspect(const QStringList& args, const QString& appDir, QTextStream& out, QTextStream& err) {
    bool json = false;
    bool optionsEnded = false;
    QStringList files;
    for (const QString& a : args) {
        if (!optionsEnded && a == QLatin1String("--")) {
            optionsEnded = true;
        } else if (!optionsEnded && a == QLatin1String("--json")) {
            json = true;
        } else if (!optionsEnded && (a == QLatin1String("--help") || a == QLatin1String("-h"))) {
            usage(out);
            return 0;
        } else if (!optionsEnded && a.startsWith(QLatin1Char('-')) && a.size() > 1) {
            err << "karvent inspect: unknown option " << a << '\n';
            usage(err);
            return 2;
        } else {
            files << a;
        }
    }
    if (files.isEmpty()) {
        err << "karvent inspect: no file given\n";
        usage(err);
        return 2;
    }

    auto tables = std::make_unique<Tables>();
    QJsonArray notes;
    loadTables(appDir, *tables, notes);
    const Context ctx{tables->banks, tables->codes};

    // Each file is shown as it is read: nothing of a file is held beyond its record.
    TextSink textSink(out);
    JsonSink jsonSink(out);
    // One sink serves all files, so JsonSink can place commas between file objects.
    Sink& sink = json ? static_cast<Sink&>(jsonSink) : textSink;
    if (json) {
        // The table notes come first, then the files array that each file's object is streamed
        // into.
        out << '{';
        if (!notes.isEmpty()) out << "\n    \"notes\": " << jsonValueText(notes, 1) << ',';
        out << "\n    \"files\": [";
    } else {
        for (const QJsonValue& n : notes) out << "note: " << n.toString() << '\n';
    }
    int status = 0;
    QStringList errors;
    for (const QString& path : files) {
        QString error;
        if (!inspectFile(path, ctx, sink, &error)) {
            status = 1;
            errors << error;
        }
    }
    // The wrapper is closed even when no file could be read; each of those files already wrote its
    // error object.
    if (json) out << "\n    ]\n}\n";
    out.flush();
    for (const QString& e : errors) err << "karvent inspect: " << e << '\n';
    err.flush();
    return status;
}

}  // namespace karvent
