#pragma once
// Who may do what in a working root of the service (/var/lib/karvent/NAME: a folder in the
// relay user's home). The relay's user owns the root; the back office, a member of the
// relay's group, creates, renames and deletes request files in Send, reads and removes what
// the relay writes in Recv and Response, and may read the rest (logs, state, settings) for
// `karvent status` and `karvent log`. The folders are setgid, so whatever anyone creates in
// them belongs to that group; the service's umask (0027) leaves the relay's files
// group-readable.
#include <QString>
#include <QStringList>

#include <optional>

#include <sys/types.h>

namespace karvent {

struct Paths;

struct RelayAccount {
    QString user, group;
    uid_t uid = 0;
    gid_t gid = 0;
};

inline constexpr const char* kRelayUser = "karvent";

// The relay's account when `paths` is a root of the service (its folder lies in the home of
// the user `karvent`) and this process may set it up (it runs as root or as that user).
std::optional<RelayAccount> serviceRootAccount(const Paths& paths);

// Creates the root's missing folders and gives every one of them the owner, group and mode
// above (owner and group of folders and of the files directly in the root and its settings
// folder only as root: the relay must be able to replace them). Returns one line per change
// ("Send: mode 0755 -> 2770"); *errors gets a line per step that failed. With create false,
// missing folders stay missing.
QStringList mendRootAccess(const Paths& paths, const RelayAccount& account, bool create, QStringList* errors);

}  // namespace karvent
