#pragma once
// Whose journal is it. Every journal records the working root it belongs to (meta "root").
// An earlier version kept the journal in the settings folder, which several roots may
// share; such a journal is taken over once, by one root only, and nothing in it is lost
// or sent twice. A journal of the root's own that names another root is not used until it
// is adopted deliberately.
#include <QString>

namespace karvent {

class Journal;
class Logs;
struct Paths;

// The working root by its real path, as journals record it: the same root reached through a
// link is still the same root.
QString journalRoot(const Paths& paths);

enum class JournalOwner {
    Ours,   // names this root (or named none and now does)
    Other,  // names another root: copied from it, or the root was moved
};
// Records `root` in a journal that names none yet. A journal that names another root is left
// as it is and *other gets that root: replaying it here would send its waiting messages
// from both roots.
JournalOwner stampJournalRoot(Journal& journal, const QString& root, Logs& logs, QString* other = nullptr);
// Records `root` as the journal's own whatever root it named (for a root that was really
// moved); *previous gets the root it named. False (with the reason) when it cannot write.
bool adoptJournalRoot(Journal& journal, const QString& root, QString* previous, QString* error);

// Moves what the journal at `legacyPath` holds into `ours`. A journal that names no root
// yet is claimed for `root` first (the first root to start after the upgrade); one that
// names another root is left alone. The rows are copied in one commit of `ours` that also
// records the take-over, then removed from the old journal, so a stop between the two steps
// neither loses nor doubles a message. False (logged) when the old journal cannot be used;
// the relay runs on with its own.
bool takeOverJournal(Journal& ours, const QString& legacyPath, const QString& root, Logs& logs);

}  // namespace karvent
