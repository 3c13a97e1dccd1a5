/*
 * Holds karvent.ini as a list of lines, each with its decoded text, its raw bytes and its own line
 * end. setValue can change one line while toBytes writes every other line back unchanged. load
 * refuses anything but a regular file, reads the bytes and passes them to parse. parse picks one
 * encoding for the whole file, cuts the lines and records the first line fault. value, lineOf and
 * content read the decoded text, using sectionStart and findKey to find the first matching section
 * and key without regard to case.
 */
#include "settings/ini.h"

#include "platform/codec.h"
#include "platform/exclusive_file.h"
#include "settings/settings_files.h"

#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace karvent {
namespace {

bool isValidUtf8(const QByteArray& bytes) {
    // With a stateless decoder, an invalid or cut-off sequence anywhere in the buffer shows in
    // hasError().
    QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = dec(bytes);
    return !dec.hasError();
}

// "[Name]" -> "Name"; null when the line opens no section.
QStringView sectionName(QStringView line) {
    line = line.trimmed();
    if (line.size() < 2 || line.front() != u'[' || line.back() != u']') return {};
    return line.sliced(1, line.size() - 2).trimmed();
}

bool isComment(QStringView line) {
    line = line.trimmed();
    return line.startsWith(u';') || line.startsWith(u'#');
}

// Why line `number` (raw bytes without its line end, and its text) cannot be read as an ini
// line; empty when it can.
QString lineFault(const QByteArray& raw, const QString& text, qsizetype number) {
    const QString at = QStringLiteral("line %1: ").arg(number);
    // Only the first fault of a line is reported, in this order: a NUL byte, then a stray CR, then
    // a bad bracket line.
    if (raw.contains('\0')) {
        return at + QStringLiteral("a NUL byte (a file saved as UTF-16?): save it as CP949 or UTF-8");
    }
    // parse has already stripped the CR of a CR LF ending, so any CR still in raw stands alone.
    if (raw.contains('\r')) {
        return at + QStringLiteral("a carriage return that ends no line: lines must end in CR LF or LF");
    }
    // For example, "[Inbound] ; note" starts with '[' but does not end with ']', so it is a fault,
    // not a section.
    if (text.trimmed().startsWith(u'[') && sectionName(text).isNull()) {
        return at + QStringLiteral("\"%1\" opens no section: a section line is [NAME] alone").arg(text.trimmed());
    }
    return {};
}

}  // namespace

bool IniFile::load(const QString& path, QString* error) {
    struct stat st {};
    // The stat runs before any open, so a folder or FIFO is refused without the read that could
    // block.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        // Every failure path parses nothing first, so the object never keeps the lines of an
        // earlier load.
        parse({});
        // A missing file leaves an empty ini, which writes CP949 with CR LF, the defaults parse
        // sets for no bytes.
        if (errno == ENOENT) return true;
        if (error) *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {  // a FIFO would hold the start up for good
        parse({});
        if (error) *error = QStringLiteral("%1: %2").arg(path, notRegularFileText(st.st_mode));
        return false;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error) *error = QStringLiteral("%1: %2").arg(path, f.errorString());
        parse({});
        return false;
    }
    const QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError) {
        if (error) *error = QStringLiteral("%1: %2").arg(path, f.errorString());
        parse({});
        return false;
    }
    parse(bytes);
    return true;
}

void IniFile::parse(const QByteArray& raw) {
    QByteArray bytes = raw;
    formatError_.clear();
    // Parsing goes on after a UTF-16 mark, and this message is kept over the NUL fault that
    // follows, since line faults fill only an empty formatError_.
    if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF")) {
        formatError_ = QStringLiteral("line 1: the file starts with a UTF-16 byte order mark: "
                                      "save it as CP949 or UTF-8");
    }
    bom_ = bytes.startsWith("\xEF\xBB\xBF");
    if (bom_) bytes.remove(0, 3);
    // Pure ASCII is both; it is kept as CP949 so a key added later in Korean stays CP949.
    const bool ascii = std::all_of(bytes.cbegin(), bytes.cend(), [](char c) { return (c & 0x80) == 0; });
    // A file with bytes above 0x7F that are not valid UTF-8 is read as CP949. A BOM forces UTF-8
    // even if the bytes are invalid.
    utf8_ = bom_ || (!ascii && isValidUtf8(bytes));
    // One CR LF anywhere, or an empty file, makes CR LF the ending for added lines; otherwise LF
    // is used.
    eol_ = bytes.contains("\r\n") || bytes.isEmpty() ? QByteArray("\r\n") : QByteArray("\n");
    // A line feed is never part of a character in either encoding, so lines are cut on the
    // bytes and each decoded on its own.
    lines_.clear();
    qsizetype at = 0;
    while (at < bytes.size()) {
        const qsizetype lf = bytes.indexOf('\n', at);
        Line line;
        if (lf < 0) {
            line.raw = bytes.mid(at);
            at = bytes.size();
        } else {
            // The lf > at test keeps an empty line from looking back into the previous line's
            // bytes.
            const bool cr = lf > at && bytes[lf - 1] == '\r';
            line.raw = bytes.mid(at, lf - at - (cr ? 1 : 0));
            line.eol = cr ? QByteArray("\r\n") : QByteArray("\n");
            at = lf + 1;
        }
        line.text = utf8_ ? QString::fromUtf8(line.raw) : fromCp949(line.raw);
        if (formatError_.isEmpty()) formatError_ = lineFault(line.raw, line.text, lines_.size() + 1);
        lines_.append(std::move(line));
    }
}

QList<IniFile::Content> IniFile::content() const {
    QList<Content> out;
    QString section;
    for (qsizetype i = 0; i < lines_.size(); ++i) {
        const QString& text = lines_[i].text;
        // Blank and comment lines are skipped, but numbers count every line, so they agree with
        // lineOf and lineFault.
        if (text.trimmed().isEmpty() || isComment(text)) continue;
        const QStringView name = sectionName(text);
        // A header sets the section for itself and for every line after it until the next header.
        if (!name.isNull()) section = name.toString();
        out.append(Content{static_cast<int>(i + 1), section, text, !name.isNull()});
    }
    return out;
}

IniFile::Line IniFile::makeLine(const QString& text) const {
    return Line{text, utf8_ ? text.toUtf8() : toCp949(text), eol_};
}

qsizetype IniFile::sectionStart(QStringView section) const {
    for (qsizetype i = 0; i < lines_.size(); ++i) {
        const QStringView name = sectionName(lines_[i].text);
        // The first matching header wins; a later section of the same name is never searched.
        if (!name.isNull() && name.compare(section, Qt::CaseInsensitive) == 0) return i;
    }
    return -1;
}

qsizetype IniFile::findKey(qsizetype start, QStringView key, qsizetype* end) const {
    qsizetype found = -1;
    qsizetype i = start + 1;
    for (; i < lines_.size(); ++i) {
        const QString& line = lines_[i].text;
        // The loop goes on past a found key only to find where the section ends; lines without '='
        // and comment lines never match a key.
        if (!sectionName(line).isNull()) break;
        if (found >= 0 || isComment(line)) continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0) continue;
        if (QStringView(line).first(eq).trimmed().compare(key, Qt::CaseInsensitive) == 0) found = i;
    }
    // end is the index of the next header, or the line count when the section runs to the end of
    // the file.
    if (end) *end = i;
    return found;
}

QString IniFile::value(QStringView section, QStringView key) const {
    const qsizetype start = sectionStart(section);
    if (start < 0) return {};
    const qsizetype at = findKey(start, key, nullptr);
    if (at < 0) return {};
    const QString& line = lines_[at].text;
    QString v = line.mid(line.indexOf(QLatin1Char('=')) + 1).trimmed();
    // Only a matched pair of quotes is dropped: "\"a b\"" gives a b, and a lone "\"" stays.
    if (v.size() >= 2 && v.startsWith(QLatin1Char('"')) && v.endsWith(QLatin1Char('"'))) v = v.mid(1, v.size() - 2);
    // A key with an empty value returns an empty, non-null string, so callers can tell it apart
    // from an absent key's null.
    if (v.isNull()) v = QLatin1String("");
    return v;
}

int IniFile::lineOf(QStringView section, QStringView key) const {
    const qsizetype start = sectionStart(section);
    const qsizetype at = start < 0 ? -1 : findKey(start, key, nullptr);
    // An absent key or section gives -1 + 1 = 0.
    return static_cast<int>(at + 1);
}

void IniFile::setValue(const QString& section, const QString& key, const QString& value) {
    const Line line = makeLine(key + QLatin1Char('=') + value);
    // A line added after a last line without a line end gives it one and ends the file
    // the same way itself.
    auto insertAt = [&](qsizetype i, Line added) {
        // For "a=1" with no line end, appending k=v gives "a=1" CR LF "k=v" with no line end, so
        // the file still ends as it did.
        if (i == lines_.size() && !lines_.isEmpty() && lines_.last().eol.isEmpty()) {
            lines_.last().eol = eol_;
            added.eol.clear();
        }
        lines_.insert(i, std::move(added));
    };
    qsizetype start = sectionStart(section);
    if (start < 0) {
        // A blank line separates a new section from a last line that is not blank.
        if (!lines_.isEmpty() && !lines_.last().text.trimmed().isEmpty()) insertAt(lines_.size(), makeLine(QString()));
        insertAt(lines_.size(), makeLine(QLatin1Char('[') + section + QLatin1Char(']')));
        insertAt(lines_.size(), line);
        return;
    }
    qsizetype end = 0;
    const qsizetype at = findKey(start, key, &end);
    if (at >= 0) {
        // Only the text and bytes change; the line keeps its own ending. The value is written as
        // given, without quotes.
        lines_[at].text = line.text;
        lines_[at].raw = line.raw;
        return;
    }
    // After the section's last non-blank line, so a blank line before the next section stays.
    while (end > start + 1 && lines_[end - 1].text.trimmed().isEmpty()) --end;
    insertAt(end, line);
}

QByteArray IniFile::toBytes() const {
    QByteArray out;
    if (bom_) out = "\xEF\xBB\xBF";
    for (const Line& line : lines_) out += line.raw + line.eol;
    return out;
}

bool IniFile::save(const QString& path, QString* error) const {
    return writeFileAtomically(path, toBytes(), error);
}

}  // namespace karvent
