#pragma once
// Code page 949 is the only text encoding on disk and on the wire. Source literals are
// UTF-8; they are converted here, once, through glibc iconv (Microsoft's CP949 table).
#include <QByteArray>
#include <QString>
#include <string_view>

namespace karvent {

// UTF-8 -> CP949. Characters without a CP949 form become '?'.
QByteArray toCp949(std::string_view utf8);
QByteArray toCp949(const QString& text);
// Plain C strings and literals are UTF-8 (without this, a literal is ambiguous between the
// two overloads above).
inline QByteArray toCp949(const char* utf8) { return toCp949(std::string_view(utf8)); }
// CP949 -> Unicode. Invalid sequences become U+FFFD.
QString fromCp949(const QByteArray& cp949);
// CP949 -> UTF-8 bytes in one step (for standard output), with the same replacements.
QByteArray cp949ToUtf8(const QByteArray& cp949);
// A file name or path as the file system holds it, for a log line: valid UTF-8 converted to
// CP949, any other byte string (a name the back office wrote in CP949, say) as it is.
QByteArray nameForLog(const QByteArray& native);

// A source literal in CP949, converted once per call site:  K("프로그램 시작")
// Only a string literal is accepted (lit "" does not compile otherwise).
#define K(lit) ([]() -> const QByteArray& { static const QByteArray s = ::karvent::toCp949(std::string_view(lit "")); return s; }())

}  // namespace karvent
