#pragma once
// Directory listing for the scans: one listing of a folder, then case-insensitive matching
// of "prefix + date, then anything, then .dat" against it.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace karvent {

// Every entry name of dir (files, hidden ones included; no "." or ".."), sorted by name.
// An unreadable or missing dir gives an empty list.
QStringList listDirectory(const QString& dir);

// Names among `names` that are prefix + datePart + anything + ".dat", compared without
// regard to ASCII case; keeps the order of `names`.
QStringList matchDated(const QStringList& names, const QString& prefix, const QString& datePart);

// The same on names as the directory holds them: bytes, whatever their encoding. Every
// entry but "." and ".." is listed, whatever its type (the caller decides what to take),
// sorted by bytes. An unreadable or missing dir gives an empty list.
QList<QByteArray> listDirectoryBytes(const QByteArray& dirNative);
QList<QByteArray> matchDated(const QList<QByteArray>& names, const QByteArray& prefix, const QByteArray& datePart);

}  // namespace karvent
