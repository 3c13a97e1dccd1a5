/*
 * Implements `karvent config`: printing or changing the binary Config.dat record and the [Inbound]
 * and [Outbound] sections of karvent.ini, and adopting a moved root's journal. runConfigCommand
 * first parses and checks every option into an Edit, then loads both files, and only then writes.
 * Ini edits are checked by reading the changed file through the relay's own readers, and
 * Config.dat is written only while this process holds the instance lock. RootAccess is called
 * around each write to hand folders and files to the relay's account when one is found, and
 * gathers what it changed for printing. A bad command line exits 2, a file, folder or lock failure
 * 1.
 */
#include "app/commands.h"

#include "core/journal.h"
#include "core/journal_takeover.h"
#include "inbound/recv_store.h"
#include "log/logs.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/instance_lock.h"
#include "platform/lock_probe.h"
#include "settings/inbound_settings.h"
#include "settings/ini.h"
#include "settings/outbound_settings.h"
#include "settings/paths.h"
#include "settings/root_access.h"
#include "settings/settings_files.h"

#include <QDir>
#include <QFileInfo>
#include <QTextStream>

#include <cstdio>
#include <optional>

namespace karvent {
namespace {

const char* onOff(bool v) { return v ? "on" : "off"; }

// exists is false when the record was not loaded from a file, and the heading line says so.
void printConfig(QTextStream& out, const Paths& paths, const ConfigRecord& c, bool exists) {
    out << "Config.dat: " << paths.configFile << (exists ? "" : "  (missing: all values are 0)") << "\n";
    auto row = [&](const QString& label, const QString& value) {
        // leftJustified(48) pads the label so the values line up; a longer label is not cut, it
        // only pushes its value to the right.
        out << "  " << label.leftJustified(48) << value << "\n";
    };
    row(QStringLiteral("CMS 서버포트 (SendPort, --send-port)"), QString::number(c.sendPort()));
    row(QStringLiteral("시스템 포트 (RecvPort, --recv-port)"), QString::number(c.recvPort()));
    row(QStringLiteral("건당송신시간 (SendDelayTime, --pacing)"),
        QStringLiteral("%1 ms%2").arg(c.sendDelayTime()).arg(c.sendDelayTime() == 0 ? QStringLiteral(" (400 at start)") : QString()));
    row(QStringLiteral("사용자 정의 수신파일 사용 (--user-define)"), QLatin1String(onOff(c.userDefine())));
    row(QStringLiteral("수신전문을 개별파일로 생성 (--single-files)"), QLatin1String(onOff(c.saveSilgleTran())));
    row(QStringLiteral("국민은행 가상계좌 통지 응답을 직접 생성 (--kukmin-return)"), QLatin1String(onOff(c.kukminReturn())));
    row(QStringLiteral("sequence counter (SeqDate / SeqNo)"),
        QStringLiteral("%1 / %2").arg(QString::fromLatin1(c.seqDate())).arg(c.seqNo()));
    row(QStringLiteral("hidden flags"),
        QStringLiteral("StartAtStart %1, UseStartTime %2, UseCloseTime %3, CheckAtStart %4")
            .arg(QLatin1String(onOff(c.startAtStart())), QLatin1String(onOff(c.useStartTime())),
                 QLatin1String(onOff(c.useCloseTime())), QLatin1String(onOff(c.checkAtStart()))));
    // Only the verdict of configValid is used; the reason printed beside it is fixed text.
    out << "  settings are " << (configValid(c) ? "valid" : "NOT valid: both ports must be 1 to 65535") << "\n";
}

// Shows the raw ini values rather than parsed ones: an empty or absent key prints its default in
// its place; afterwards each section is parsed once through the relay's readers to say whether it
// would be accepted.
void printInbound(QTextStream& out, const Paths& paths, const IniFile& ini) {
    out << "[Inbound] in " << paths.iniPath << "\n";
    auto row = [&](const char* key, const char* option, const QString& fallback) {
        const QString v = ini.value(u"Inbound", QString::fromLatin1(key));
        out << "  " << QStringLiteral("%1 (%2)").arg(QLatin1String(key), QLatin1String(option)).leftJustified(48)
            << (v.isEmpty() ? fallback : v) << "\n";
    };
    row("Allow", "--allow", QStringLiteral("(any peer)"));
    row("ListenAddress", "--listen", QStringLiteral("(every address)"));
    row("MaxConnections", "--max-connections", QString::number(kDefaultMaxConnections));
    row("MessageTimeout", "--message-timeout", QStringLiteral("%1 s").arg(kDefaultMessageTimeoutSec));
    InboundSettings s;
    QString error;
    // error is shared with readOutboundSettings below, but each verdict prints it only right after
    // its own read failed.
    out << "  [Inbound] is " << (readInboundSettings(ini, &s, &error) ? QStringLiteral("valid") : "NOT valid: " + error) << "\n";
    out << "[Outbound] in " << paths.iniPath << "\n";
    const QString settle = ini.value(u"Outbound", u"SettleMs");
    out << "  " << QStringLiteral("SettleMs (--settle-ms)").leftJustified(48)
        << (settle.isEmpty() ? QString::number(kDefaultSettleMs) : settle) << " ms\n";
    OutboundSettings o;
    out << "  [Outbound] is " << (readOutboundSettings(ini, &o, &error) ? QStringLiteral("valid") : "NOT valid: " + error) << "\n";
}

// A root of the service (see settings/root_access.h) gets its folders, owners and modes for
// the relay and its group whenever `karvent config` runs on it as root or as the relay's user;
// what was changed is said.
class RootAccess {
public:
    // When serviceRootAccount gives no account, mend does nothing and makeRoot only creates
    // folders.
    explicit RootAccess(const Paths& paths) : paths_(paths), account_(serviceRootAccount(paths)) {}

    // create is passed on to mendRootAccess; changes from several calls are merged without repeats
    // so print lists each change once, while errors are appended as they come, repeats included.
    void mend(bool create) {
        if (!account_) return;
        for (const QString& c : mendRootAccess(paths_, *account_, create, &errors_)) {
            if (!changes_.contains(c)) changes_ << c;
        }
    }
    // Errors are printed even when nothing changed; the heading uses account_, which is reached
    // only when changes_ is non-empty, and only mend fills changes_ after checking account_.
    void print(QTextStream& out, QTextStream& err) const {
        for (const QString& e : errors_) err << "karvent config: " << e << "\n";
        if (changes_.isEmpty()) return;
        out << "Access of " << paths_.appDir << " for " << account_->user << " and the group " << account_->group << ":\n";
        for (const QString& c : changes_) out << "  " << c << "\n";
    }

    // Creates the working root with its folders, so a new root is ready for the relay.
    bool makeRoot(QTextStream& err) {
        // With an account, mend(true) may create the folders itself; when Send and Data both exist
        // afterwards the mkpath pass below is skipped.
        if (account_) {
            mend(true);
            if (QFileInfo(paths_.sendDir).isDir() && QFileInfo(paths_.dataDir).isDir()) return true;
        }
        // mkpath succeeds on a folder that already exists, so this pass also completes a partial
        // root; the first folder that cannot be made stops it, leaving the earlier ones in place.
        for (const QString& dir : {paths_.appDir, paths_.dataDir, paths_.sendDir, paths_.sentDir, paths_.recvDir, paths_.responseDir}) {
            if (!QDir().mkpath(dir)) {
                err << "karvent config: cannot create the folder " << dir << "\n";
                return false;
            }
        }
        return true;
    }

private:
    // Held by reference: a RootAccess must not outlive the Paths it was built from.
    const Paths& paths_;
    std::optional<RelayAccount> account_;
    QStringList changes_, errors_;
};

// For example "8080" gives 8080, while "0", "70000" and "80a" are refused and *v is left as it
// was.
bool parsePort(const QString& text, qint32* v) {
    bool ok = false;
    const int n = text.toInt(&ok);
    if (!ok || n < 1 || n > 65535) return false;
    *v = n;
    return true;
}

// Only the exact lowercase words are taken; "ON" or "1" is refused and *v keeps its value.
bool parseFlag(const QString& text, bool* v) {
    if (text == QLatin1String("on")) *v = true;
    else if (text == QLatin1String("off")) *v = false;
    else return false;
    return true;
}

// `--adopt-journal`: the root's journal names another root because this root was moved;
// from now on it is this root's. Never under a running relay.
int adoptJournal(const Paths& paths, QTextStream& out, QTextStream& err) {
    // Checked before the lock, so a missing journal is reported without locking the root.
    if (!QFileInfo::exists(paths.journalFile)) {
        err << "karvent config: there is no journal " << paths.journalFile << " to adopt\n";
        return 1;
    }
    // The lock is a local, held until this function returns, through both rewrites and the log
    // line, so no relay can start on the root meanwhile.
    InstanceLock lock;
    QString error;
    if (!lock.acquire(paths.appDir, &error)) {
        err << "karvent config: " << error << ". Stop that relay first. Nothing was changed.\n";
        return 1;
    }
    Journal journal;
    QString previous;
    // Three steps in order: open the journal, rewrite its root to this root while putting the old
    // one in previous, then adopt the arrival log whose path comes from the journal's. The first
    // failure stops the chain, skips the later steps, and leaves its reason in error.
    if (!journal.open(paths.journalFile, true, &error) ||
        !adoptJournalRoot(journal, journalRoot(paths), &previous, &error) ||
        !RecvStore::adopt(ArrivalLog::pathFor(paths.journalFile), journalRoot(paths), &error)) {
        err << "karvent config: cannot adopt the journal: " << error << "\n";
        return 1;
    }
    // Closed before the main log is written; the lock is still held.
    journal.close();
    SystemClock clock;
    Logs logs(paths.appDir, clock);
    const QString root = journalRoot(paths);
    // The log line is built from CP949 bytes, each path converted on its own.
    logs.writeMain("Journal Adopted : [" + toCp949(paths.journalFile) + "] from [" + toCp949(previous) + "] for [" +
                  toCp949(root) + "]");
    out << "The journal " << paths.journalFile << " now belongs to " << root
        << (previous.isEmpty() ? QString() : QStringLiteral(" (it belonged to %1)").arg(previous))
        << ": the relay on this root sends and files what it holds.\n";
    return 0;
}

}  // namespace

// Example: "--send-port 9000 --settle-ms 50" checks both values, writes Config.dat under the lock,
// then saves karvent.ini; "--settle-ms 50" alone saves only karvent.ini and takes no lock; no
// arguments at all only prints.
int runConfigCommand(const Paths& paths, const QStringList& args) {
    QTextStream out(stdout);
    QTextStream err(stderr);

    // Read every option before anything is written: one bad value refuses them all.
    struct Edit {
        // Each field stays empty unless its option appears; a repeated option keeps its last
        // value.
        std::optional<qint32> sendPort, recvPort, pacing;
        std::optional<bool> userDefine, singleFiles, kukmin;
        struct IniEdit {
            QString section, key, value;
        };
        // Every ini option is kept in order, repeats included; they are applied in turn, so the
        // last one wins there too.
        QList<IniEdit> ini;  // [Inbound] and [Outbound] of karvent.ini
    } edit;
    // Looked for anywhere in args, even in the place of another option's value, so "--allow
    // --adopt-journal" also comes here and is refused for not standing alone.
    if (args.contains(QLatin1String("--adopt-journal"))) {
        if (args.size() != 1) {
            err << "karvent config: --adopt-journal goes alone. Nothing was changed.\n";
            return 2;
        }
        return adoptJournal(paths, out, err);
    }
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& opt = args[i];
        // Every option takes exactly one value, so a lone trailing option is refused; the value is
        // then taken whatever it looks like, even another option's name.
        if (i + 1 >= args.size()) {
            err << "karvent config: " << opt << " needs a value\n";
            return 2;
        }
        const QString value = args[++i];
        bool good = true;
        if (opt == QLatin1String("--send-port") || opt == QLatin1String("--recv-port")) {
            qint32 port = 0;
            good = parsePort(value, &port);
            if (!good) {
                err << "karvent config: " << opt << " " << value << " is not a port: use a number from 1 to 65535. Nothing was changed.\n";
                return 2;
            }
            (opt == QLatin1String("--send-port") ? edit.sendPort : edit.recvPort) = port;
        } else if (opt == QLatin1String("--pacing")) {
            bool ok = false;
            const int ms = value.toInt(&ok);
            // 0 is accepted and stored as it is; the printed settings note that 400 is used at
            // start in its place.
            if (!ok || ms < 0) {
                err << "karvent config: --pacing " << value << " is not a number of milliseconds (0 or more; 0 means 400). Nothing was changed.\n";
                return 2;
            }
            edit.pacing = ms;
        } else if (opt == QLatin1String("--user-define") || opt == QLatin1String("--single-files") ||
                   opt == QLatin1String("--kukmin-return")) {
            bool on = false;
            good = parseFlag(value, &on);
            if (!good) {
                err << "karvent config: " << opt << " takes on or off, not " << value << ". Nothing was changed.\n";
                return 2;
            }
            (opt == QLatin1String("--user-define") ? edit.userDefine
             : opt == QLatin1String("--single-files") ? edit.singleFiles : edit.kukmin) = on;
        } else if (opt == QLatin1String("--allow") || opt == QLatin1String("--listen") ||
                   opt == QLatin1String("--max-connections") || opt == QLatin1String("--message-timeout")) {
            // Each value is checked alone here; the whole section is checked again once all edits
            // are applied.
            const QString key = opt == QLatin1String("--allow")             ? QStringLiteral("Allow")
                                : opt == QLatin1String("--listen")          ? QStringLiteral("ListenAddress")
                                : opt == QLatin1String("--max-connections") ? QStringLiteral("MaxConnections")
                                                                            : QStringLiteral("MessageTimeout");
            QString why;
            if (!checkInboundValue(key, value, &why)) {
                err << "karvent config: " << opt << ": " << why << ". Nothing was changed.\n";
                return 2;
            }
            edit.ini.append({QStringLiteral("Inbound"), key, value});
        } else if (opt == QLatin1String("--settle-ms")) {
            QString why;
            // An empty value is refused here before checkOutboundValue sees it.
            if (value.isEmpty() || !checkOutboundValue(QStringLiteral("SettleMs"), value, &why)) {
                err << "karvent config: --settle-ms " << value << " is not a number of milliseconds from 0 to "
                    << kMaxSettleMs << ". Nothing was changed.\n";
                return 2;
            }
            edit.ini.append({QStringLiteral("Outbound"), QStringLiteral("SettleMs"), value});
        } else {
            err << "karvent config: unknown option " << opt << "\n";
            return 2;
        }
    }
    // Every option consumed two arguments, so args longer than twice the ini edits means at least
    // one Config.dat option. Example: "--pacing 100 --listen X" has 4 arguments and 1 ini edit, 4
    // > 2, so editing is true; "--listen X" alone gives 2 > 2, false.
    const bool editingIni = !edit.ini.isEmpty();
    const bool editing = args.size() > 2 * edit.ini.size();  // Config.dat options too

    ConfigRecord c;
    QString error;
    // Both files are read before anything is written. Busy and Failed stop here; every other
    // result goes on, and printConfig reports a record that was not Loaded as missing.
    const LoadResult r = loadRecordFile(paths.configFile, c.bytes.data(), ConfigRecord::kSize, nullptr, &error);
    if (r == LoadResult::Failed || r == LoadResult::Busy) {
        err << "karvent config: cannot read " << (r == LoadResult::Busy ? paths.configFile + QStringLiteral(": held by another program") : error) << "\n";
        return 1;
    }
    IniFile ini;
    if (!ini.load(paths.iniPath, &error)) {
        err << "karvent config: cannot read " << error << "\n";
        return 1;
    }
    // The account is looked up once here and reused by every later mend.
    RootAccess access(paths);
    // Print-only mode still calls mend(false), which may change owners and modes; what it changed
    // is printed before the settings.
    if (!editing && !editingIni) {
        access.mend(false);
        access.print(out, err);
        printConfig(out, paths, c, r == LoadResult::Loaded);
        printInbound(out, paths, ini);
        return 0;
    }
    if (editingIni) {
        // The file as the relay will read it: an edit never writes one it would refuse (a
        // UTF-16 file, a line it cannot read), though it may mend a value that was wrong.
        for (const auto& e : edit.ini) ini.setValue(e.section, e.key, e.value);
        InboundSettings checked;
        OutboundSettings checkedOut;
        // Reads the whole edited file, so a value elsewhere in it that the relay would refuse also
        // blocks the edit; if [Inbound] fails, [Outbound] is not read and error holds the
        // [Inbound] reason.
        if (!readInboundSettings(ini, &checked, &error) || !readOutboundSettings(ini, &checkedOut, &error)) {
            err << "karvent config: " << error << ". Mend " << paths.iniPath << " first. Nothing was changed.\n";
            return 1;
        }
    }
    // Reached only after every check passed, so a refused edit creates no folders.
    if (!access.makeRoot(err)) {
        access.print(out, err);
        return 1;
    }
    // An edit of karvent.ini alone is saved without taking the instance lock.
    if (!editing) {
        // The relay reads karvent.ini at start only: an edit under a running relay is not lost,
        // it waits for the next start.
        if (!ini.save(paths.iniPath, &error)) {
            err << "karvent config: cannot write " << error << "\n";
            return 1;
        }
        access.mend(false);  // a new karvent.ini written by root goes to the relay's user
        access.print(out, err);
        // Only a probe: when it says Held, a relay holds the lock now; any other state prints
        // nothing.
        if (probeInstanceLock(paths.appDir).state == LockProbe::State::Held) {
            out << "A relay is running on " << paths.appDir << ": the change takes effect at its next start.\n";
        }
        printInbound(out, paths, ini);
        return 0;
    }

    // A running relay keeps the record in memory and rewrites the file after every send:
    // an edit made under it would be lost.
    InstanceLock lock;
    QString lockError;
    // Taken only when Config.dat changes, and held until return, covering both writes below.
    if (!lock.acquire(paths.appDir, &lockError)) {
        err << "karvent config: " << lockError
            << ". Stop that relay first, or change the settings in its settings dialog. Nothing was changed.\n";
        return 1;
    }
    access.mend(false);  // a lock file made by root would keep the relay from starting

    // Only the options given change the record; the sequence counter and the hidden flags keep the
    // values loaded above.
    if (edit.sendPort) c.setSendPort(*edit.sendPort);
    if (edit.recvPort) c.setRecvPort(*edit.recvPort);
    if (edit.pacing) c.setSendDelayTime(*edit.pacing);
    if (edit.userDefine) c.setUserDefine(*edit.userDefine);
    if (edit.singleFiles) c.setSaveSilgleTran(*edit.singleFiles);
    if (edit.kukmin) c.setKukminReturn(*edit.kukmin);

    // Config.dat is written first: if the karvent.ini write then fails, Config.dat stays changed
    // and the message says so.
    if (!saveConfigFile(paths.configFile, c, &error)) {
        err << "karvent config: cannot write " << error << "\n";
        return 1;
    }
    if (editingIni) {
        if (!ini.save(paths.iniPath, &error)) {
            err << "karvent config: Config.dat was written, but not " << error << "\n";
            return 1;
        }
    }
    access.mend(false);  // the settings written by root go to the relay's user
    access.print(out, err);
    // true because the record was just written.
    printConfig(out, paths, c, true);
    printInbound(out, paths, ini);
    return 0;
}

}  // namespace karvent
