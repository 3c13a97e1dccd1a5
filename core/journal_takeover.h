#pragma once
// Whose journal is it. Every journal records the working root it belongs to (meta "root").
// An earlier version kept the journal in the settings folder, which several roots may
// share; such a journal is taken over once, by one root only, and nothing in it is lost
// or sent twice.
#include <QString>

namespace karvent {

class Journal;
class Logs;

// Records `root` in the journal; a journal that names another root (the root was moved or
// copied) is logged and recorded anew.
void StampJournalRoot(Journal& journal, const QString& root, Logs& logs);

// Moves what the journal at `legacyPath` holds into `ours`. A journal that names no root
// yet is claimed for `root` first (the first root to start after the upgrade); one that
// names another root is left alone. The rows are copied in one commit of `ours` that also
// records the take-over, then removed from the old journal, so a stop between the two steps
// neither loses nor doubles a message. False (logged) when the old journal cannot be used;
// the relay runs on with its own.
bool TakeOverJournal(Journal& ours, const QString& legacyPath, const QString& root, Logs& logs);

}  // namespace karvent
