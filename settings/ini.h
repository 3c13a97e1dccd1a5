#pragma once
// karvent.ini: a few keys in sections ([Config] DataPath, [Inbound] ...). A Windows editor
// writes it in CP949, a Linux editor in UTF-8: it is read as UTF-8 when its bytes are valid
// UTF-8 and as CP949 otherwise, and written back in the encoding it came in (a new file in
// CP949, the code page of every other file of the relay). Lines the relay does not edit go
// back byte for byte (comments, unknown keys, each line's own line end, even bytes that are
// valid in neither encoding).
//
// What the relay cannot read as an ini it says, rather than guess: a NUL byte (a file saved
// as UTF-16), a carriage return that ends no line (line ends of CR alone), a line in
// brackets that opens no section. Such a file would hide every key after the fault, so the
// settings that guard the port refuse it (readInboundSettings).
#include <QByteArray>
#include <QString>
#include <QList>

namespace karvent {

class IniFile {
public:
    // A missing file is an empty ini. False (error set) when the file exists but cannot be
    // read, or when whether it exists cannot be told (a folder on the way that may not be
    // entered).
    bool load(const QString& path, QString* error = nullptr);
    // Builds the ini from the bytes of a file (what load() reads).
    void parse(const QByteArray& bytes);

    // The value of the first `key` in `section` (both without regard to ASCII case), trimmed,
    // surrounding double quotes dropped; a null string when there is none.
    QString value(QStringView section, QStringView key) const;
    // The number (from 1) of the line value() reads, 0 when there is none.
    int lineOf(QStringView section, QStringView key) const;
    // Replaces the first `key` of `section`, or adds it at the end of the section (the section
    // is added at the end of the file when there is none).
    void setValue(const QString& section, const QString& key, const QString& value);

    // "line N: why" for the first line that cannot be read as an ini line (see the head of
    // this file); empty when every line can.
    const QString& formatError() const { return formatError_; }

    // A line that is neither blank nor a comment: its number (from 1), the section it stands
    // in (empty before the first), its decoded text; `header` for the line that opens the
    // section.
    struct Content {
        int number = 0;
        QString section;
        QString text;
        bool header = false;
    };
    QList<Content> content() const;

    bool isUtf8() const { return utf8_; }
    QByteArray toBytes() const;
    // Atomic replace of the file (temporary file, sync, rename), keeping its encoding.
    bool save(const QString& path, QString* error = nullptr) const;

private:
    // Index of the line that opens `section`, -1 when there is none.
    qsizetype sectionStart(QStringView section) const;
    // Index of `key` in the section starting at `start`, -1 when absent; *end gets the index
    // after the section's last line.
    qsizetype findKey(qsizetype start, QStringView key, qsizetype* end) const;

    struct Line {
        QString text;     // decoded, without its line end
        QByteArray raw;   // the bytes as read or as they will be written, without the line end
        QByteArray eol;   // "\r\n", "\n", or empty for a last line without one
    };
    Line makeLine(const QString& text) const;

    QList<Line> lines_;
    QString formatError_;
    bool utf8_ = false;
    bool bom_ = false;
    QByteArray eol_ = "\r\n";  // for the lines the relay adds
};

}  // namespace karvent
