#pragma once
// Directory listing for the scans: one listing of a folder, then case-insensitive matching
// of "prefix + date, then anything, then .dat" against it.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace karvent {

// Every entry name of dir (files, hidden ones included; no "." or ".."), sorted by name.
// An unreadable or missing dir gives an empty list.
QStringList listDirectory(const QString& dir);

// Names among `names` that are prefix + datePart + anything + ".dat", compared without
// regard to ASCII case; keeps the order of `names`.
QStringList matchDated(const QStringList& names, const QString& prefix, const QString& datePart);

}  // namespace karvent
