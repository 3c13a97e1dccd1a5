#include "settings/ini.h"

#include "platform/codec.h"
#include "settings/settings_files.h"

#include <QFile>
#include <QStringDecoder>

#include <algorithm>

namespace karvent {
namespace {

bool isValidUtf8(const QByteArray& bytes) {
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

}  // namespace

bool IniFile::load(const QString& path, QString* error) {
    QFile f(path);
    if (!f.exists()) {
        parse({});
        return true;
    }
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
    bom_ = bytes.startsWith("\xEF\xBB\xBF");
    if (bom_) bytes.remove(0, 3);
    // Pure ASCII is both; it is kept as CP949 so a key added later in Korean stays CP949.
    const bool ascii = std::all_of(bytes.cbegin(), bytes.cend(), [](char c) { return (c & 0x80) == 0; });
    utf8_ = bom_ || (!ascii && isValidUtf8(bytes));
    const QString text = utf8_ ? QString::fromUtf8(bytes) : fromCp949(bytes);
    eol_ = text.contains(QLatin1String("\r\n")) || text.isEmpty() ? QStringLiteral("\r\n") : QStringLiteral("\n");
    finalEol_ = text.isEmpty() || text.endsWith(QLatin1Char('\n'));
    lines_ = text.split(QLatin1Char('\n'));
    if (finalEol_ && !lines_.isEmpty()) lines_.removeLast();  // the empty piece after the last line end
    for (QString& line : lines_) {
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    }
}

qsizetype IniFile::sectionStart(QStringView section) const {
    for (qsizetype i = 0; i < lines_.size(); ++i) {
        const QStringView name = sectionName(lines_[i]);
        if (!name.isNull() && name.compare(section, Qt::CaseInsensitive) == 0) return i;
    }
    return -1;
}

qsizetype IniFile::findKey(qsizetype start, QStringView key, qsizetype* end) const {
    qsizetype found = -1;
    qsizetype i = start + 1;
    for (; i < lines_.size(); ++i) {
        const QString& line = lines_[i];
        if (!sectionName(line).isNull()) break;
        if (found >= 0 || isComment(line)) continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0) continue;
        if (QStringView(line).first(eq).trimmed().compare(key, Qt::CaseInsensitive) == 0) found = i;
    }
    if (end) *end = i;
    return found;
}

QString IniFile::value(QStringView section, QStringView key) const {
    const qsizetype start = sectionStart(section);
    if (start < 0) return {};
    const qsizetype at = findKey(start, key, nullptr);
    if (at < 0) return {};
    const QString& line = lines_[at];
    QString v = line.mid(line.indexOf(QLatin1Char('=')) + 1).trimmed();
    if (v.size() >= 2 && v.startsWith(QLatin1Char('"')) && v.endsWith(QLatin1Char('"'))) v = v.mid(1, v.size() - 2);
    if (v.isNull()) v = QLatin1String("");
    return v;
}

void IniFile::setValue(const QString& section, const QString& key, const QString& value) {
    const QString line = key + QLatin1Char('=') + value;
    qsizetype start = sectionStart(section);
    if (start < 0) {
        if (!lines_.isEmpty() && !lines_.last().trimmed().isEmpty()) lines_.append(QString());
        lines_.append(QLatin1Char('[') + section + QLatin1Char(']'));
        lines_.append(line);
        return;
    }
    qsizetype end = 0;
    const qsizetype at = findKey(start, key, &end);
    if (at >= 0) {
        lines_[at] = line;
        return;
    }
    // After the section's last non-blank line, so a blank line before the next section stays.
    while (end > start + 1 && lines_[end - 1].trimmed().isEmpty()) --end;
    lines_.insert(end, line);
}

QByteArray IniFile::toBytes() const {
    QString text = lines_.join(eol_);
    if (finalEol_ && !lines_.isEmpty()) text += eol_;
    QByteArray out = utf8_ ? text.toUtf8() : toCp949(text);
    if (bom_) out.prepend("\xEF\xBB\xBF");
    return out;
}

bool IniFile::save(const QString& path, QString* error) const {
    return WriteFileAtomically(path, toBytes(), error);
}

}  // namespace karvent
