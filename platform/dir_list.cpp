#include "platform/dir_list.h"

#include <QDir>

namespace karvent {
namespace {

char16_t asciiLower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

// ASCII letters only: Unicode folding would let the Kelvin sign stand for a "k".
bool equalAsciiNoCase(QStringView a, QStringView b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i].unicode()) != asciiLower(b[i].unicode())) return false;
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
        if (name.size() < head.size() + ext.size()) continue;
        const QStringView n(name);
        if (equalAsciiNoCase(n.first(head.size()), head) && equalAsciiNoCase(n.last(ext.size()), ext)) {
            out.append(name);
        }
    }
    return out;
}

}  // namespace karvent
