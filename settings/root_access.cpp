#include "settings/root_access.h"

#include "settings/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace karvent {
namespace {

QString modeText(mode_t m) { return QStringLiteral("%1").arg(m & 07777, 4, 8, QLatin1Char('0')); }

QString userName(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(uid);
}

QString groupName(gid_t gid) {
    const group* gr = ::getgrgid(gid);
    return gr ? QString::fromLocal8Bit(gr->gr_name) : QString::number(gid);
}

QString why() { return QString::fromLocal8Bit(std::strerror(errno)); }

struct Folder {
    QString path;
    QString label;
    mode_t mode;
};

// Every change goes through a descriptor opened without following a link, so that a link
// put in place of a folder or file between the look and the change (by the relay's user, who
// owns the root) never lets root change something outside the root.
class Mender {
public:
    Mender(const RelayAccount& a, QStringList* errors) : account_(a), errors_(errors), root_(::geteuid() == 0) {}

    void folder(const Folder& f, bool create) {
        const QByteArray native = QFile::encodeName(f.path);
        bool made = false;
        struct stat st {};
        if (::lstat(native.constData(), &st) != 0) {
            if (!create) return;
            if (!QDir().mkpath(f.path)) {
                errors_->append(QStringLiteral("%1: cannot create the folder: %2").arg(f.path, why()));
                return;
            }
            created_ << f.label;
            made = true;
        }
        const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOTDIR || errno == ELOOP) {
                // A link to the back office's own folder, for instance: its access is theirs to set.
                changes_ << QStringLiteral("%1: not a folder (left alone)").arg(f.label);
            } else {
                errors_->append(QStringLiteral("%1: %2").arg(f.path, why()));
            }
            return;
        }
        mend(fd, f.path, f.label, f.mode, made);
        ::close(fd);
    }

    // Files the relay rewrites or reads (karvent.ini, the settings): the relay's, as root.
    void filesIn(const QString& dir, const QString& labelPrefix) {
        if (!root_) return;
        const QStringList names = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        for (const QString& name : names) {
            const QString path = dir + name;
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat st {};
            // A second name of a file elsewhere is not the root's to give away.
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) mend(fd, path, labelPrefix + name, 0, false);
            ::close(fd);
        }
    }

    QStringList result() const {
        QStringList out = changes_;
        if (!created_.isEmpty()) out.prepend(QStringLiteral("created %1").arg(created_.join(QStringLiteral(", "))));
        return out;
    }

private:
    // Owner first (a chown may clear bits), then the mode when one is wanted; quiet for what
    // was just created.
    void mend(int fd, const QString& path, const QString& label, mode_t want, bool quiet) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            errors_->append(QStringLiteral("%1: %2").arg(path, why()));
            return;
        }
        const bool wrongUser = root_ && st.st_uid != account_.uid;
        // Only root, or the owner giving it to its own group.
        const bool mayChown = root_ || st.st_uid == ::geteuid();
        if ((wrongUser || st.st_gid != account_.gid) && mayChown) {
            if (::fchown(fd, wrongUser ? account_.uid : static_cast<uid_t>(-1), account_.gid) != 0) {
                errors_->append(QStringLiteral("%1: cannot change the owner: %2").arg(path, why()));
            } else if (!quiet) {
                changes_ << QStringLiteral("%1: owner %2:%3 -> %4:%5")
                                .arg(label, userName(st.st_uid), groupName(st.st_gid),
                                     wrongUser ? account_.user : userName(st.st_uid), account_.group);
            }
        }
        if (want == 0 || (st.st_mode & 07777) == want) return;
        if (::fchmod(fd, want) != 0) {
            errors_->append(QStringLiteral("%1: cannot change the mode: %2").arg(path, why()));
        } else if (!quiet) {
            changes_ << QStringLiteral("%1: mode %2 -> %3").arg(label, modeText(st.st_mode), modeText(want));
        }
    }

    const RelayAccount& account_;
    QStringList* errors_;
    bool root_;
    QStringList changes_, created_;
};

QString withoutSlash(const QString& dir) { return QDir::cleanPath(dir); }

}  // namespace

std::optional<RelayAccount> serviceRootAccount(const Paths& paths) {
    const passwd* pw = ::getpwnam(kRelayUser);
    if (!pw) return std::nullopt;
    const uid_t me = ::geteuid();
    if (me != 0 && me != pw->pw_uid) return std::nullopt;
    const QString home = QDir(QString::fromLocal8Bit(pw->pw_dir)).canonicalPath();
    const QString parent = QFileInfo(withoutSlash(paths.appDir)).absolutePath();
    if (home.isEmpty() || QDir(parent).canonicalPath() != home) return std::nullopt;
    RelayAccount a;
    a.user = QString::fromLocal8Bit(pw->pw_name);
    a.uid = pw->pw_uid;
    a.gid = pw->pw_gid;
    a.group = groupName(pw->pw_gid);
    return a;
}

QStringList mendRootAccess(const Paths& paths, const RelayAccount& account, bool create, QStringList* errors) {
    QStringList ignored;
    if (!errors) errors = &ignored;
    Mender m(account, errors);
    const QString root = withoutSlash(paths.appDir);
    m.folder({root, QStringLiteral("root"), 02750}, create);
    // A settings folder outside the root may be shared with other roots: not ours to change.
    const bool dataInRoot = paths.dataDir.startsWith(paths.appDir);
    if (dataInRoot) m.folder({withoutSlash(paths.dataDir), paths.dataDir.mid(paths.appDir.size()).chopped(1), 02750}, create);
    m.folder({withoutSlash(paths.sendDir), QStringLiteral("Send"), 02770}, create);
    m.folder({withoutSlash(paths.sentDir), QStringLiteral("Sent"), 02750}, create);
    m.folder({withoutSlash(paths.recvDir), QStringLiteral("Recv"), 02770}, create);
    m.folder({withoutSlash(paths.responseDir), QStringLiteral("Response"), 02770}, create);
    m.filesIn(paths.appDir, QString());
    if (dataInRoot) m.filesIn(paths.dataDir, paths.dataDir.mid(paths.appDir.size()));
    return m.result();
}

}  // namespace karvent
