/*
 * Lists a folder's entry names, either as QStrings through QDir or as raw bytes through readdir.
 * Either kind of list can then be filtered to the names that begin with a prefix plus a date and
 * end in ".dat", with only ASCII case ignored. A folder is listed once, and each match walks that
 * list and keeps its order.
 */
#include "platform/dir_list.h"

#include <QDir>

#include <algorithm>

#include <dirent.h>

namespace karvent {
namespace {

char16_t asciiLower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

// ASCII letters only: Unicode folding would let the Kelvin sign stand for a "k".
bool equalAsciiNoCase(QStringView a, QStringView b) {
    // Names of unequal length never match, and this check also keeps the index below in range for
    // both.
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i].unicode()) != asciiLower(b[i].unicode())) return false;
    }
    return true;
}

char asciiLowerByte(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool equalAsciiNoCase(QByteArrayView a, QByteArrayView b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (asciiLowerByte(a[i]) != asciiLowerByte(b[i])) return false;
    }
    return true;
}

}  // namespace

QStringList listDirectory(const QString& dir) {
    if (dir.isEmpty()) return {};  // QDir would list the working directory
    // System: broken symbolic links and the like are listed too; they fail at open.
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

QStringList matchDated(const QStringList& names, const QString& prefix, const QString& datePart) {
    static const QString ext = QStringLiteral(".dat");
    const QString head = prefix + datePart;
    QStringList out;
    for (const QString& name : names) {
        // A name shorter than head plus extension cannot hold both without overlap. With head
        // "AB0102" and ".dat", a name needs at least 10 characters, so "ab0102.dat" matches and
        // "AB0102.da" is skipped.
        if (name.size() < head.size() + ext.size()) continue;
        const QStringView n(name);
        if (equalAsciiNoCase(n.first(head.size()), head) && equalAsciiNoCase(n.last(ext.size()), ext)) {
            out.append(name);
        }
    }
    return out;
}

QList<QByteArray> listDirectoryBytes(const QByteArray& dirNative) {
    if (dirNative.isEmpty()) return {};  // would be the working directory
    QList<QByteArray> out;
    DIR* d = ::opendir(dirNative.constData());
    // A missing or unreadable folder is not reported as an error here; it just gives an empty
    // list.
    if (!d) return out;
    while (const struct dirent* e = ::readdir(d)) {
        const QByteArray name(e->d_name);
        if (name == "." || name == "..") continue;
        out.append(name);
    }
    ::closedir(d);
    // readdir returns names in the folder's own order; sorting the bytes makes the result the same
    // from run to run.
    std::sort(out.begin(), out.end());
    return out;
}

QList<QByteArray> matchDated(const QList<QByteArray>& names, const QByteArray& prefix, const QByteArray& datePart) {
    static const QByteArray ext = ".dat";
    const QByteArray head = prefix + datePart;
    QList<QByteArray> out;
    for (const QByteArray& name : names) {
        if (name.size() < head.size() + ext.size()) continue;
        const QByteArrayView n(name);
        if (equalAsciiNoCase(n.first(head.size()), head) && equalAsciiNoCase(n.last(ext.size()), ext)) {
            out.append(name);
        }
    }
    return out;
}

}  // namespace karvent
