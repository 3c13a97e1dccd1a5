// The relay as a service, through the real binary: the sd_notify conversation with a
// service manager played by this test, `karvent status` and `karvent log` on a root with a
// running relay and without one, and a malformed karvent.ini entry refusing the start.
#include "core/journal.h"
#include "core/send_queue.h"
#include "message/catalogue.h"
#include "message/header.h"
#include "platform/codec.h"
#include "support/fixtures.h"
#include "test_inbound_fixture.h"

#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace karvent;
using namespace karvent::test;

namespace {

// The manager's end of NOTIFY_SOCKET: a datagram socket bound to a path.
class NotifyListener {
public:
    // Opens a non-blocking datagram socket and binds it to the given path. bound_ is true only
    // when bind returned 0, and the test checks bound() before it sets NOTIFY_SOCKET to this path.
    explicit NotifyListener(const QString& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(path);
        // At most sizeof sun_path - 1 bytes are copied, so the last byte, zeroed by a{}, still
        // ends the path string.
        std::memcpy(a.sun_path, p.constData(), static_cast<size_t>(qMin<qsizetype>(p.size(), sizeof a.sun_path - 1)));
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~NotifyListener() { ::close(fd_); }
    bool bound() const { return bound_; }
    // Every datagram received so far, in order.
    const QList<QByteArray>& messages() {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) got_ << QByteArray(buf, n);
        return got_;
    }
    // Drains the socket first, then returns the index of the first datagram that starts with
    // prefix, or -1. Matching a prefix matters for "READY=1", because that datagram carries a
    // STATUS= line after it.
    qsizetype indexOf(const QByteArray& prefix) {
        const QList<QByteArray>& m = messages();
        for (qsizetype i = 0; i < m.size(); ++i) {
            if (m[i].startsWith(prefix)) return i;
        }
        return -1;
    }
    // Counts only whole-datagram matches, so "WATCHDOG=1" counts datagrams that hold nothing else.
    qsizetype count(const QByteArray& exact) { return messages().count(exact); }

private:
    QString path_;
    int fd_ = -1;
    bool bound_ = false;
    QList<QByteArray> got_;
};

// Sends messages to the relay's system port; returns the acknowledgements.
QByteArray push(quint16 port, const QList<Msg>& msgs) {
    // Connects, then writes the messages one at a time. After each write it waits up to 5 s until
    // 4 more acknowledgement bytes have arrived. If a wait times out, the loop moves on and the
    // result comes back short, which the caller's QCOMPARE catches. Example: three messages need
    // 4, 8 and then 12 bytes, giving "111111111111".
    QTcpSocket s;
    // The start line is logged before the relay listens.
    const bool connected = waitFor([&] {
        // Resets the socket after a failed attempt, so connectToHost can be called again until the
        // relay listens.
        s.abort();
        s.connectToHost(QHostAddress::LocalHost, port);
        return s.waitForConnected(1000);
    }, 10000);
    if (!connected) return {};
    QByteArray acks;
    for (qsizetype i = 0; i < msgs.size(); ++i) {
        s.write(msgs[i].bytes());
        waitFor([&] {
            acks += s.readAll();
            return acks.size() >= 4 * (i + 1);
        }, 5000);
    }
    s.disconnectFromHost();
    return acks;
}

// Builds a 352-byte request record: filled with 'k', header blanked to spaces, type and a
// six-digit zero-padded seq set (seq 7 gives "000007"), and CR LF at bytes 350 and 351. Callers
// take left(350) to get the message as it is queued.
QByteArray sendRecord(const QByteArray& type, int seq) {
    QByteArray r(352, 'k');
    r.replace(0, kHeaderSize, QByteArray(kHeaderSize, ' '));
    setField(r, Field::MsgType, type);
    setField(r, Field::MsgSeqNo, QByteArray::number(seq).rightJustified(6, '0'));
    r[350] = '\r';
    r[351] = '\n';
    return r;
}

// Holds the exit code and both outputs of one run. json() reads stdout as a JSON object; output
// that is not JSON gives an empty object, so every lookup falls back to its default.
struct Status {
    int code = -1;
    QByteArray out, err;
    QJsonObject json() const { return QJsonDocument::fromJson(out).object(); }
};

// Runs `karvent status` on the root, with extra flags such as --json or --queue after the fixed
// ones.
Status status(const Root& root, const QStringList& extra = {}) {
    Status s;
    s.code = runKarvent(QStringList{"status", "--app-dir", root.dir()} + extra, &s.out, &s.err);
    return s;
}

// Names, sizes and times of everything under a folder.
QStringList snapshotOf(const QString& dir) {
    // Walks the folder recursively, including hidden and system entries, and writes one "path size
    // mtime-ms" line per entry. Sorting makes the result independent of walk order. Two equal
    // snapshots mean no entry was created, removed, resized or rewritten.
    QStringList out;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo i = it.fileInfo();
        out << QStringLiteral("%1 %2 %3").arg(i.filePath()).arg(i.size()).arg(i.lastModified().toMSecsSinceEpoch());
    }
    out.sort();
    return out;
}

}  // namespace

class TestE2eService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void notifyConversationWithTheServiceManager();
    void statusWithAndWithoutARelay();
    void statusSaysWhatItCouldNotRead_data();
    void statusSaysWhatItCouldNotRead();
    void logShowsDecodedLinesAndFollowsTheRotation();
    void malformedInboundEntryRefusesTheStart_data();
    void malformedInboundEntryRefusesTheStart();
    void stateFileFailureLoggedOnceAndItsEnd();
    void dayCountsSurviveAKill();
};

void TestE2eService::notifyConversationWithTheServiceManager() {
    Root root;
    const quint16 recvPort = freePort();
    root.writeConfig(freePort(), recvPort);
    NotifyListener manager(root.path("notify.sock"));
    QVERIFY(manager.bound());

    // Both variables are set only around the Relay's construction and cleared before the test runs
    // anything else. WATCHDOG_USEC is 300000 µs, which is 300 ms.
    qputenv("NOTIFY_SOCKET", QFile::encodeName(root.path("notify.sock")));
    qputenv("WATCHDOG_USEC", "300000");
    Relay relay(root);
    qunsetenv("NOTIFY_SOCKET");
    qunsetenv("WATCHDOG_USEC");
    QVERIFY(relay.waitStarted());

    // Ready once it listens, then a ping every 150 ms from the event loop.
    QVERIFY(waitFor([&] { return manager.count("WATCHDOG=1") >= 4; }, 10000));
    // READY=1 must be the very first datagram; nothing may come before it.
    const qsizetype ready = manager.indexOf("READY=1");
    QCOMPARE(ready, 0);
    // The READY datagram carries the first STATUS line too, and on a fresh root all its figures
    // are zero.
    QVERIFY2(manager.messages()[0].contains("\nSTATUS=queue 0; today sent 0, received 0"), manager.messages()[0].constData());
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, recvPort);
    QVERIFY(probe.waitForConnected(1000));  // READY=1 came after the listen
    probe.abort();

    // The status follows the traffic.
    QCOMPARE(push(recvPort, {Msg().t("0810100").sq("000042")}), QByteArray("1111"));
    // The catalogue name of the type, decoded from CP949, trimmed and turned into UTF-8. A STATUS
    // line must show it followed by the sequence number.
    const QByteArray kind = fromCp949(messageTypeName("0810100")).trimmed().toUtf8();
    QVERIFY(waitFor([&] {
        const QList<QByteArray>& m = manager.messages();
        return std::any_of(m.begin(), m.end(), [&](const QByteArray& x) {
            return x.startsWith("STATUS=") && x.contains("received 1") && x.contains(kind + " 000042");
        });
    }, 5000));

    QCOMPARE(relay.terminate(), 0);
    QVERIFY(waitFor([&] { return manager.indexOf("STOPPING=1") >= 0; }, 2000));
    const QList<QByteArray> all = manager.messages();
    // STOPPING=1 is sent exactly once, even though the relay goes on running for a moment after
    // it.
    QCOMPARE(all.count("STOPPING=1"), 1);
    // Nothing but a last status after STOPPING=1: no ping from a relay that is closing.
    for (qsizetype i = manager.indexOf("STOPPING=1") + 1; i < all.size(); ++i) QVERIFY2(all[i].startsWith("STATUS="), all[i].constData());
    // A single READY=1 over the whole run.
    QCOMPARE(std::count_if(all.begin(), all.end(), [](const QByteArray& m) { return m.startsWith("READY=1"); }), 1);
}

void TestE2eService::statusWithAndWithoutARelay() {
    Root root;
    const quint16 recvPort = freePort();
    root.writeConfig(freePort(), recvPort);  // nobody listens for the bank: messages stay queued
    // A journal of an older version with one message waiting.
    {
        Journal old;
        QVERIFY(old.open(root.path("karvent-journal.sqlite")));
        QVERIFY(old.exec("CREATE TABLE send_queue(id INTEGER PRIMARY KEY AUTOINCREMENT, msg BLOB NOT NULL)"));
        Statement ins = old.prepare("INSERT INTO send_queue(msg) VALUES(?)");
        ins.bind(1, requestRecord(352, "0100100", 777).left(350));
        ins.step();
        QVERIFY(ins.ok());
    }
    const QString d = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    // Two more records, 101 and 102, wait in Send. The scan queues them behind 777, making 3.
    QVERIFY(writeFile(root.path("Send/KE" + d + "_1.dat"), requestRecord(352, "0100100", 101) + requestRecord(352, "0100100", 102)));

    // No relay: exit 3, what the files say, and nothing on the root changes.
    const QStringList before = snapshotOf(root.dir());
    Status s = status(root);
    QCOMPARE(s.code, 3);
    QVERIFY2(s.out.contains("not running"), s.out.constData());
    // Even without a relay, the count and the head type and seq come from the journal itself.
    QVERIFY2(s.out.contains("waiting to send       1 (head 0100100 000777)"), s.out.constData());
    s = status(root, {"--json"});
    QCOMPARE(s.code, 3);
    // The default of true makes a missing "running" key fail the comparison instead of passing it.
    QCOMPARE(s.json().value("running").toBool(true), false);
    QCOMPARE(s.json().value("queue").toObject().value("count").toInt(), 1);
    QCOMPARE(snapshotOf(root.dir()), before);

    Relay relay(root);
    QVERIFY(relay.waitStarted());
    QCOMPARE(push(recvPort, {Msg().t("0810100").sq("000042").bk("20")}), QByteArray("1111"));
    // The scan queues the file; the relay reports within a second.
    QVERIFY(waitFor([&] {
        const QJsonObject j = status(root, {"--json"}).json();
        return j.value("queue").toObject().value("count").toInt() == 3 &&
               j.value("today").toObject().value("received").toInt() == 1;
    }, 20000));

    s = status(root, {"--json"});
    QCOMPARE(s.code, 0);
    const QJsonObject j = s.json();
    QCOMPARE(j.value("running").toBool(), true);
    QCOMPARE(j.value("pid").toInteger(), relay.process().processId());
    QCOMPARE(j.value("systemPort").toInt(), recvPort);
    QCOMPARE(j.value("bankAddress").toString(), QStringLiteral("127.0.0.1"));
    const QJsonObject q = j.value("queue").toObject();
    QCOMPARE(q.value("headType").toString(), QStringLiteral("0100100"));
    QCOMPARE(q.value("headSeq").toString(), QStringLiteral("000777"));
    // -1 as the default makes a missing age fail the check.
    QVERIFY(q.value("oldestAgeSec").toInteger(-1) >= 0);
    const QJsonObject recv = j.value("lastRecv").toObject();
    QCOMPARE(recv.value("kind").toString(), fromCp949(messageTypeName("0810100")).trimmed());
    QCOMPARE(recv.value("seq").toString(), QStringLiteral("000042"));
    QCOMPARE(recv.value("status").toString(), QStringLiteral("정상 수신"));
    QVERIFY(!recv.value("time").toString().isEmpty());
    // Root has CAP_LEASE; another user may lease only its own files.
    QCOMPARE(j.value("exclusiveOpen").toString(), runningAsRoot() ? QStringLiteral("lease") : QStringLiteral("lease-own"));
    QVERIFY(j.value("journal").toObject().value("bytes").toInteger() > 0);

    s = status(root);
    QCOMPARE(s.code, 0);
    QVERIFY2(s.out.contains(QStringLiteral("running (pid %1").arg(relay.process().processId()).toUtf8()), s.out.constData());
    QVERIFY2(s.out.contains("waiting to send       3 (head 0100100 000777, oldest "), s.out.constData());
    QVERIFY2(s.out.contains("정상 수신"), s.out.constData());

    // The queue, one message a line, head first; the row of the older version has no age.
    s = status(root, {"--queue"});
    QCOMPARE(s.code, 0);
    QList<QByteArray> lines = s.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 5);
    // The "?" stands for the unknown age of the old-schema row.
    QVERIFY(lines[1].simplified().startsWith("0100100 000777 ?"));
    QVERIFY(lines[2].simplified().startsWith("0100100 000101 "));
    QVERIFY(lines[3].simplified().startsWith("0100100 000102 "));
    QCOMPARE(lines[4], QByteArray("-- 3 messages waiting"));
    const QJsonArray rows = QJsonDocument::fromJson(status(root, {"--queue", "--json"}).out).array();
    QCOMPARE(rows.size(), 3);
    // The old row's age is JSON null, while each queued file record has a number.
    QVERIFY(rows[0].toObject().value("ageSec").isNull());
    QVERIFY(rows[1].toObject().value("ageSec").toInteger(-1) >= 0);

    QCOMPARE(relay.terminate(), 0);
    // Once the relay has stopped, the figures still come from its files, and the day's counts are
    // labelled as those of the last run.
    s = status(root);
    QCOMPARE(s.code, 3);
    QVERIFY2(s.out.contains("not running (last run closed "), s.out.constData());
    QVERIFY2(s.out.contains("waiting to send       3"), s.out.constData());
    QVERIFY(s.out.contains("today (last run)      sent 0, received 1"));
}

namespace {

// A journal of a stopped relay (no -wal beside it) with `count` messages waiting.
bool writeQueuedJournal(const QString& path, int count) {
    Journal j;
    if (!j.open(path, false)) return false;
    SendQueue q(&j);
    q.restore();
    QList<QByteArray> msgs;
    for (int i = 0; i < count; ++i) msgs << sendRecord("0100100", i).left(350);
    return q.append(msgs) && j.exec("PRAGMA wal_checkpoint(TRUNCATE)") && j.exec("PRAGMA journal_mode=DELETE");
}

// Files that do not exist, such as a -wal or -shm that was never created, are skipped. The first
// chmod that fails makes the whole call return false.
bool chmodAll(const QString& path, QStringList names, mode_t mode) {
    for (const QString& n : names) {
        if (QFile::exists(path + n) && ::chmod(QFile::encodeName(path + n).constData(), mode) != 0) return false;
    }
    return true;
}

}  // namespace

// What status cannot read is unknown, never a zero: a root the user may not enter, files it
// may not read, a journal that is not one. Whether a relay runs decides the exit code (0, 3,
// and 4 when that cannot be told), --queue exits 4 when the journal cannot be read.
void TestE2eService::statusSaysWhatItCouldNotRead_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("relayRuns");
    QTest::addColumn<bool>("asAnotherUser");  // not in the relay's group
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("queueExitCode");
    QTest::addColumn<QStringList>("notRead");
    QTest::addColumn<QStringList>("said");  // in the text
    // Every field that status reports as not read when it cannot enter the root at all.
    const QStringList everything{"running", "cmsPort", "systemPort", "bankAddress", "listenAddress", "allow",
                                 "maxConnections", "messageTimeoutSec", "queue", "received", "today",
                                 "lastSend", "lastRecv", "exclusiveOpen"};
    const QStringList journalAndState{"queue", "received", "today", "lastSend", "lastRecv", "exclusiveOpen"};
    QTest::newRow("no relay") << "" << false << false << 3 << 3 << QStringList{} << QStringList{"not running"};
    QTest::newRow("a relay") << "" << true << false << 0 << 0 << QStringList{} << QStringList{"running (pid"};
    // A root of mode 0700 cannot be entered by nobody. Whether a relay runs then cannot be told,
    // so both runs exit 4.
    QTest::newRow("a relay, root closed to the user")
        << "root closed" << true << true << 4 << 4 << everything
        << QStringList{"unknown (cannot tell whether a relay runs)", "waiting to send       unknown",
                       "today                 unknown", "Permission denied", "member of its group"};
    QTest::newRow("no relay, root closed to the user") << "root closed" << false << true << 4 << 4 << everything
                                                       << QStringList{"unknown (cannot tell"};
    // The root can be entered but the journal and state files cannot be read. Whether the relay
    // runs is still known, so plain status exits 0, while --queue exits 4.
    QTest::newRow("a relay, journal and state closed to the user")
        << "files closed" << true << true << 0 << 4 << journalAndState
        << QStringList{"running (pid", "waiting to send       unknown", "today                 unknown",
                       "queue and received messages not read: "};
    QTest::newRow("journal of random bytes") << "random journal" << false << false << 3 << 4
                                             << QStringList{"queue", "received"}
                                             << QStringList{"waiting to send       unknown", "not a journal"};
    // Opening a FIFO for reading would block without a writer, so status must check the file type
    // first. cmsPort, systemPort and bankAddress are not in the list, so status still reads them
    // with these three files replaced.
    QTest::newRow("FIFOs for the ini, journal and state")
        << "fifos" << false << false << 3 << 4
        << QStringList{"listenAddress", "allow", "maxConnections", "messageTimeoutSec", "queue", "received", "today",
                       "lastSend", "lastRecv", "exclusiveOpen"}
        << QStringList{"karvent-state.json: not a regular file: a FIFO", "karvent.ini: not a regular file: a FIFO"};
    QTest::newRow("journal cut in half") << "cut journal" << false << false << 3 << 4 << QStringList{"queue", "received"}
                                         << QStringList{"waiting to send       unknown", "(cut short)"};
}

void TestE2eService::statusSaysWhatItCouldNotRead() {
    QFETCH(QString, setup);
    QFETCH(bool, relayRuns);
    QFETCH(bool, asAnotherUser);
    QFETCH(int, exitCode);
    QFETCH(int, queueExitCode);
    QFETCH(QStringList, notRead);
    QFETCH(QStringList, said);
    // Running status as nobody (65534) needs root.
    if (asAnotherUser && !runningAsRoot()) QSKIP("needs root to run status as another user (nobody, 65534)");

    Root root;
    root.writeConfig(freePort(), freePort());
    // 3000 messages make a count that cannot be confused with 0. They also make the journal larger
    // than the 100000 bytes the "cut journal" row checks for.
    QVERIFY(writeQueuedJournal(root.path("karvent-journal.sqlite"), 3000));
    std::unique_ptr<Relay> relay;
    if (relayRuns) {
        relay = std::make_unique<Relay>(root);
        QVERIFY(relay->waitStarted());
        // Waits until the running relay has written its state file, so the "files closed" row has
        // a file to close.
        QVERIFY(waitFor([&] { return QFile::exists(root.path("karvent-state.json")); }, 10000));
    }
    const QString dir = root.dir();
    if (setup == QLatin1String("root closed")) {
        QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0700) == 0);
    } else if (setup == QLatin1String("files closed")) {
        // 0755 lets nobody enter the root, while the 0600 files stay closed to it.
        QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0755) == 0);
        QVERIFY(chmodAll(dir, {"karvent-journal.sqlite", "karvent-journal.sqlite-wal", "karvent-journal.sqlite-shm",
                               "karvent-state.json"},
                         0600));
    } else if (setup == QLatin1String("random journal")) {
        // 20000 random bytes replace the journal.
        QByteArray noise(20000, '\0');
        for (char& c : noise) c = static_cast<char>(QRandomGenerator::global()->generate());
        QVERIFY(writeFile(root.path("karvent-journal.sqlite"), noise));
    } else if (setup == QLatin1String("fifos")) {
        for (const char* name : {"karvent.ini", "karvent-journal.sqlite", "karvent-state.json"}) {
            // The regular file is removed first, because mkfifo fails on an existing path.
            QFile::remove(root.path(QLatin1String(name)));
            QCOMPARE(::mkfifo(QFile::encodeName(root.path(QLatin1String(name))).constData(), 0600), 0);
        }
    } else if (setup == QLatin1String("cut journal")) {
        QFile j(root.path("karvent-journal.sqlite"));
        QVERIFY(j.size() > 100000);
        // Halving the file drops the second half of the journal's pages.
        QVERIFY(j.resize(j.size() / 2));
    }

    QByteArray out, err;
    const QStringList args{"status", "--app-dir", dir};
    QCOMPARE(runKarvent(args, &out, &err, 30000, asAnotherUser), exitCode);
    for (const QString& text : said) QVERIFY2(out.contains(text.toUtf8()), out.constData());
    // No row may show an unknown queue as zero. The queue either holds 3000 messages or is
    // reported as unknown.
    QCOMPARE(out.contains(" 0 (head") || out.contains("waiting to send       0"), false);

    QCOMPARE(runKarvent(args + QStringList{"--json"}, &out, &err, 30000, asAnotherUser), exitCode);
    const QJsonObject j = QJsonDocument::fromJson(out).object();
    QStringList reported;
    for (const QJsonValue& v : j.value("notRead").toArray()) reported << v.toString();
    QCOMPARE(reported, notRead);
    // told is whether status could tell that a relay runs. When it could not, "running" is null
    // and the state is "unknown".
    const bool told = !notRead.contains("running");
    QCOMPARE(j.value("running").isNull(), !told);
    QCOMPARE(j.value("state").toString(), !told ? QStringLiteral("unknown") : relayRuns ? QStringLiteral("running")
                                                                                        : QStringLiteral("not running"));
    // Unknown figures are null, not 0; known ones are what the journal holds.
    const QJsonValue count = j.value("queue").toObject().value("count");
    QCOMPARE(count.isNull(), notRead.contains("queue"));
    if (!count.isNull()) QCOMPARE(count.toInt(), 3000);
    QCOMPARE(j.value("today").toObject().value("sent").isNull(), notRead.contains("today"));
    QCOMPARE(j.value("systemPort").isNull(), notRead.contains("systemPort"));

    QCOMPARE(runKarvent(args + QStringList{"--queue"}, &out, &err, 30000, asAnotherUser), queueExitCode);
    // When the journal cannot be read, --queue reports the error on stderr and does not claim the
    // queue is empty.
    if (queueExitCode == 4 && told) {
        QVERIFY2(err.startsWith("karvent status: journal: "), err.constData());
        QVERIFY(!out.contains("Send queue is empty."));
    } else if (told) {
        QVERIFY2(out.endsWith("-- 3000 messages waiting\n"), out.right(200).constData());
    }
    QCOMPARE(runKarvent(args + QStringList{"--queue", "--json"}, &out, &err, 30000, asAnotherUser), queueExitCode);
    if (queueExitCode != 4) QCOMPARE(QJsonDocument::fromJson(out).array().size(), 3000);
    // An unreadable journal never shows up as an empty array.
    QVERIFY(out != "[]\n");

    ::chmod(QFile::encodeName(dir).constData(), 0700);
    if (relay) QCOMPARE(relay->terminate(), 0);
}

void TestE2eService::logShowsDecodedLinesAndFollowsTheRotation() {
    Root root;
    const QString main = root.path("ZezOraded.log");
    QVERIFY(writeFile(main, K("01-05 09:30:00 log 파일 갱신\r\n01-05 09:30:00 프로그램 시작\r\n") +
                                "01-05 09:30:00 Server IP Address = 127.0.0.1, 10105\r\n"));
    QVERIFY(writeFile(root.path(QDate::currentDate().toString("yyyyMM") + ".log"), K("20240105 09:30     --> 월 로그\r\n")));

    QByteArray out, err;
    // -n 2 prints the last two lines of the main log, with LF line ends and UTF-8 text.
    QCOMPARE(runKarvent({"log", "--app-dir", root.dir(), "-n", "2"}, &out, &err), 0);
    QCOMPARE(out, QByteArray("01-05 09:30:00 프로그램 시작\n01-05 09:30:00 Server IP Address = 127.0.0.1, 10105\n"));
    // "month" selects the yyyyMM.log file of the current month.
    QCOMPARE(runKarvent({"log", "--app-dir", root.dir(), "month"}, &out, &err), 0);
    QCOMPARE(out, QByteArray("20240105 09:30     --> 월 로그\n"));
    // A missing send log gives exit 1 and a stderr message that names the file.
    QCOMPARE(runKarvent({"log", "--app-dir", root.dir(), "send"}, &out, &err), 1);
    QVERIFY(err.contains("ZezOradedSend.log"));
    // A count that is not a number is a usage error, exit 2.
    QCOMPARE(runKarvent({"log", "--app-dir", root.dir(), "-n", "x"}, &out, &err), 2);

    QProcess follow;
    // -n 1 starts following from the last existing line only.
    follow.start(QStringLiteral(KARVENT_BIN), {"log", "--app-dir", root.dir(), "-f", "-n", "1"});
    QByteArray seen;
    // seen collects stdout across calls, so each wait also sees text that arrived earlier.
    auto waitSeen = [&](const QByteArray& text) {
        return waitFor([&] {
            seen += follow.readAllStandardOutput();
            return seen.contains(text);
        }, 5000);
    };
    QVERIFY(waitSeen("Server IP Address"));
    auto append = [](const QString& path, const QByteArray& line) {
        QFile f(path);
        return f.open(QIODevice::Append) && f.write(line) == line.size();
    };
    QVERIFY(append(main, K("01-05 09:31:00 줄 A\r\n")));
    QVERIFY(waitSeen("줄 A"));
    // A new start: the last lines of the old file, the rename, the new file.
    QVERIFY(append(main, K("01-05 09:32:00 줄 B\r\n")));
    // Rotation: the old file is renamed away and a new file is made under the same name. Line B
    // was written before the rename and must still be printed, followed by C from the new file.
    QVERIFY(QFile::rename(main, root.path("ZezOraded.lo_")));
    QVERIFY(writeFile(main, K("01-06 08:00:00 줄 C\r\n")));
    QVERIFY(waitSeen("줄 C"));
    follow.kill();
    follow.waitForFinished();
    // Every line appears once and in order, and nothing older than the -n 1 line is printed.
    QCOMPARE(seen, QByteArray("01-05 09:30:00 Server IP Address = 127.0.0.1, 10105\n01-05 09:31:00 줄 A\n"
                              "01-05 09:32:00 줄 B\n01-06 08:00:00 줄 C\n"));
}

// The start stops, naming the line, for a malformed entry and for a file the relay cannot
// read as it reads an ini; status shows the peers as unknown, not as "any".
void TestE2eService::malformedInboundEntryRefusesTheStart_data() {
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QByteArray>("named");
    QTest::newRow("bad network") << QByteArray("[Inbound]\r\nAllow=10.0.0.0/8, 10.0.0.0/33\r\n")
                                 << QByteArray("karvent.ini line 2: [Inbound] Allow: \"10.0.0.0/33\"");
    // UTF-16LE: the FF FE byte order mark, then each ASCII byte followed by a zero byte.
    QByteArray utf16("\xFF\xFE");
    for (char c : QByteArray("[Inbound]\r\nAllow=10.0.0.1\r\n")) utf16 += QByteArray{c, '\0'};
    QTest::newRow("UTF-16") << utf16 << QByteArray("karvent.ini line 1: the file starts with a UTF-16 byte order mark");
    QTest::newRow("colon") << QByteArray("[Inbound]\r\nAllow: 10.0.0.1\r\n")
                           << QByteArray("karvent.ini line 2: [Inbound] \"Allow: 10.0.0.1\" is not KEY=VALUE");
    // Carriage returns alone end the lines, with no line feed after them.
    QTest::newRow("CR-only line ends") << QByteArray("[Config]\rDataPath=Data\r[Inbound]\rAllow=10.0.0.1\r")
                                       << QByteArray("karvent.ini line 1: a carriage return that ends no line");
    // A SettleMs of 10001 is refused. Its message is checked without a "karvent.ini line" prefix.
    QTest::newRow("settle time") << QByteArray("[Outbound]\r\nSettleMs=10001\r\n")
                                 << QByteArray("[Outbound] SettleMs: \"10001\"");
}

void TestE2eService::malformedInboundEntryRefusesTheStart() {
    QFETCH(QByteArray, ini);
    QFETCH(QByteArray, named);
    Root root;
    const quint16 recvPort = freePort();
    root.writeConfig(freePort(), recvPort);
    QVERIFY(writeFile(root.path("karvent.ini"), ini));
    QByteArray out, err;
    // Exit 2 refuses the start; the reason must appear on stderr and in the main log.
    QCOMPARE(runKarvent({"--headless", "--app-dir", root.dir()}, &out, &err), 2);
    QVERIFY2(err.contains(named), err.constData());
    const QByteArray log = root.mainLog();
    QVERIFY(log.contains(named));
    // The start line is never logged.
    QVERIFY(!log.contains(K("프로그램 시작")));
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, recvPort);
    // Nothing listens on the system port after a refused start.
    QVERIFY(!probe.waitForConnected(500));

    const Status s = status(root);
    QCOMPARE(s.code, 3);
    if (named.contains("[Outbound]")) return;  // status shows nothing of the settle time
    // The peers show as unknown together with the same reason, never as the default.
    QVERIFY2(s.out.contains("allowed peers         unknown\n") && s.out.contains("  ! [Inbound] settings not read: " + named),
             s.out.constData());
}


// A state file that cannot be written never stops the relay; the main log says so once,
// not every second, and once more when it works again.
void TestE2eService::stateFileFailureLoggedOnceAndItsEnd() {
    Root root;
    const quint16 recvPort = freePort();
    root.writeConfig(freePort(), recvPort);
    // A directory, with a child inside it, sits at the state file's path, so every write of the
    // state file fails while it is there.
    QVERIFY(QDir().mkpath(root.path("karvent-state.json/in-the-way")));
    Relay relay(root);
    QVERIFY(relay.waitStarted());
    QVERIFY(waitFor([&] { return root.mainLog().contains("State File Write Fail : "); }, 10000));
    // 2.5 s gives room for several more failed writes, yet the failure must still be logged only
    // once.
    QTest::qWait(2500);
    QCOMPARE(push(recvPort, {Msg().t("0810100").sq("000043").bk("20")}), QByteArray("1111"));
    QCOMPARE(root.mainLog().count("State File Write Fail : "), 1);

    // Removing the directory lets the next write succeed, and that recovery is logged once.
    QVERIFY(QDir(root.path("karvent-state.json")).removeRecursively());
    QVERIFY(waitFor([&] { return root.mainLog().contains("State file written again"); }, 10000));
    // With the state file written again, status can see that the relay runs.
    QVERIFY(waitFor([&] { return status(root, {"--json"}).json().value("running").toBool(); }, 10000));
    QCOMPARE(relay.terminate(), 0);
}

// Killed right after the bank's "1111"s (as the watchdog does): the next start on the same day
// goes on from the messages received, not from 0.
void TestE2eService::dayCountsSurviveAKill() {
    Root root;
    const quint16 recvPort = freePort();
    root.writeConfig(freePort(), recvPort);
    {
        Relay relay(root);
        QVERIFY(relay.waitStarted());
        // Three messages, acknowledged with 12 bytes.
        QCOMPARE(push(recvPort, {Msg().t("0810100").sq("000051"), Msg().t("0810100").sq("000052"),
                                 Msg().t("0810100").sq("000053")}),
                 QByteArray("111111111111"));
        // Killed rather than terminated, right after the acknowledgements. Leaving the scope then
        // destroys the Relay object.
        relay.kill();
    }
    Relay relay(root);
    QVERIFY(relay.waitStarted());
    // After the restart, the day's received count must resume at 3 and not start from 0.
    QVERIFY(waitFor([&] {
        const QJsonObject s = status(root, {"--json"}).json();
        return s.value("running").toBool() && s.value("today").toObject().value("received").toInt() == 3;
    }, 10000));
    QCOMPARE(push(recvPort, {Msg().t("0810100").sq("000054")}), QByteArray("1111"));
    // One more message takes the count from 3 to 4.
    QVERIFY(waitFor([&] { return status(root, {"--json"}).json().value("today").toObject().value("received").toInt() == 4; }, 10000));
    QCOMPARE(relay.terminate(), 0);
}

// Runs the slots with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TestE2eService)
#include "test_e2e_service.moc"
