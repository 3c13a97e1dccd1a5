#pragma once
// What a power cut keeps: a file's data once the file is synced, a name (a create, rename or
// unlink) once its folder is synced. The syncs say why they failed; DurableNames remembers
// which files this run has already made durable under their names, so a folder is synced
// once for a new file and not again for every record appended to it.
//
// Failures: nothing is logged here; each sync returns false with the reason in *why.
#include <QByteArray>
#include <QSet>
#include <QString>

#include <utility>

namespace karvent {

// A file as the file system knows it: a file made anew under the same name is another one.
struct FileId {
    qint64 dev = 0;
    qint64 ino = 0;
};

// fdatasync of an open file; *id (when given) gets its identity. path, when given, names the
// file in *why (else the descriptor does).
bool syncDescriptor(int fd, QString* why, FileId* id = nullptr, const QByteArray& path = QByteArray());
// The same for the file at path, opened read-only for it. *gone is set when there is no such
// file any more (another process took it away).
bool syncFileAt(const QByteArray& path, QString* why, FileId* id = nullptr, bool* gone = nullptr);
// fsync of a folder: its entries (files created, renamed into or out of it, removed) are on
// disk once this returns true.
bool syncDirectory(const QByteArray& dir, QString* why);

class DurableNames {
public:
    bool contains(const FileId& id) const { return ids_.contains({id.dev, id.ino}); }
    void add(const FileId& id);

private:
    QSet<std::pair<qint64, qint64>> ids_;
};

}  // namespace karvent
