// Request files taken whole and exactly once, however the back office writes them: one table
// of writer patterns, each against the real relay with a lease and without one. Every record
// must reach the bank once, and Sent must hold whole files and nothing else.
//
// The back office is played by this process (the relay is another one) and by cp, rsync and a
// shell. Without a lease the relay runs as another user without CAP_LEASE on files it does not
// own: as nobody, which needs the tests to run as root.
#include "message/header.h"
#include "platform/codec.h"
#include "support/fixtures.h"
#include "support/local_bank.h"

#include <QDate>
#include <QDir>
#include <QTest>

#include <algorithm>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

using namespace karvent;
using namespace karvent::test;

namespace {

constexpr int kSettleMs = 500;

QString today() { return QDate::currentDate().toString(QStringLiteral("yyyyMMdd")); }

QByteArray record(int seq) {
    QByteArray r(352, char('a' + seq % 26));
    r.replace(0, kHeaderSize, QByteArray(kHeaderSize, ' '));
    setField(r, Field::MsgType, "0100100");
    setField(r, Field::MsgSeqNo, QByteArray::number(seq).rightJustified(6, '0'));
    r[350] = '\r';
    r[351] = '\n';
    return r;
}

// Lets the bank (and everything else of this process) run for a while.
void pause(int ms) {
    waitFor([] { return false; }, ms);
}

// The back office's side: records made one by one, each written once into Send.
struct BackOffice {
    explicit BackOffice(const Root& root) : send(QFile::encodeName(root.path("Send/"))), spare(QFile::encodeName(root.path("spare/"))) {
        QDir().mkpath(root.path("spare"));
    }
    // n new records, remembered as written.
    QByteArray records(int n) {
        QByteArray out;
        for (int i = 0; i < n; ++i) {
            written.append(record(next));
            out += written.last();
            ++next;
        }
        return out;
    }
    QByteArray name(int i) const { return "KE" + today().toLatin1() + "_" + QByteArray::number(i) + ".dat"; }
    int open(const QByteArray& path, int flags) const { return ::open(path.constData(), flags | O_CLOEXEC, 0644); }
    static bool put(int fd, const QByteArray& data) {
        return fd >= 0 && ::write(fd, data.constData(), size_t(data.size())) == data.size();
    }
    bool writeFile(const QByteArray& path, const QByteArray& data) const {
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC);
        const bool ok = put(fd, data);
        return ::close(fd) == 0 && ok;
    }

    QByteArray send, spare;
    QList<QByteArray> written;
    int next = 1;
};

}  // namespace

class TestE2ePickup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void everyRecordReachesTheBankOnceAndSentHoldsWholeFiles_data();
    void everyRecordReachesTheBankOnceAndSentHoldsWholeFiles();
};

void TestE2ePickup::everyRecordReachesTheBankOnceAndSentHoldsWholeFiles_data() {
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("lease");
    QTest::addColumn<int>("files");  // in Sent at the end; 0: any number
    const struct {
        const char* pattern;
        int files;
    } patterns[] = {
        {"one write and close", 1},
        {"open, append, close, pauses shorter than the settle time", 1},
        {"open, append, close, pauses longer than the settle time", 0},
        {"open for seconds, slow appends", 1},
        {"temporary in Send, renamed in", 1},
        {"temporary elsewhere, moved in", 1},
        {"rewritten in place", 1},
        {"cp", 1},
        {"rsync", 1},
        {"many files at once, one still being written", 21},
        {"writer that starts before the relay", 1},
    };
    for (const auto& p : patterns) {
        for (const bool lease : {true, false}) {
            QTest::addRow("%s, %s", p.pattern, lease ? "lease" : "fallback") << QString::fromLatin1(p.pattern) << lease << p.files;
        }
    }
}

void TestE2ePickup::everyRecordReachesTheBankOnceAndSentHoldsWholeFiles() {
    QFETCH(QString, pattern);
    QFETCH(bool, lease);
    QFETCH(int, files);
    if (!lease && !runningAsRoot()) {
        QSKIP("the fallback runs the relay as nobody (setpriv), on files it does not own: run the tests as root");
    }
    LocalBank bank;
    Root root;
    root.writeConfig(bank.port(), freePort(), 100);
    QVERIFY(writeFile(root.path("karvent.ini"), "[Outbound]\r\nSettleMs=" + QByteArray::number(kSettleMs) + "\r\n"));
    // Without a lease: the relay is nobody, without CAP_LEASE; the files are root's.
    if (!lease) QVERIFY(giveToRelayUser(root.dir()));
    BackOffice bo(root);
    std::unique_ptr<Relay> relay;
    const auto startRelay = [&] {
        relay = std::make_unique<Relay>(root, QStringList{}, !lease);
        return relay->waitStarted();
    };
    const bool before = pattern == "writer that starts before the relay";
    if (!before) QVERIFY(startRelay());

    const QByteArray path = bo.send + bo.name(1);
    if (pattern == "one write and close") {
        QVERIFY(bo.writeFile(path, bo.records(3)));
    } else if (pattern.startsWith("open, append, close")) {
        const bool longPauses = pattern.contains("longer");
        for (int i = 0; i < (longPauses ? 3 : 4); ++i) {
            const int fd = bo.open(path, O_WRONLY | O_CREAT | O_APPEND);
            QVERIFY(BackOffice::put(fd, bo.records(1)));
            ::close(fd);
            pause(longPauses ? kSettleMs + 700 : 40);
        }
    } else if (pattern == "open for seconds, slow appends") {
        const int fd = bo.open(path, O_WRONLY | O_CREAT | O_APPEND);
        for (int i = 0; i < 4; ++i) {
            QVERIFY(BackOffice::put(fd, bo.records(1)));
            pause(kSettleMs + 300);
        }
        ::close(fd);
    } else if (pattern == "temporary in Send, renamed in") {
        const QByteArray tmp = bo.send + "." + bo.name(1) + ".tmp";
        QVERIFY(bo.writeFile(tmp, bo.records(3)));
        QCOMPARE(::rename(tmp.constData(), path.constData()), 0);
    } else if (pattern == "temporary elsewhere, moved in") {
        QVERIFY(bo.writeFile(bo.spare + "x.tmp", bo.records(3)));
        QCOMPARE(::rename((bo.spare + "x.tmp").constData(), path.constData()), 0);
    } else if (pattern == "rewritten in place") {
        // A draft, then at once the final request over it: the draft must never be sent.
        QVERIFY(bo.writeFile(path, record(900) + record(901)));
        QVERIFY(bo.writeFile(path, bo.records(3)));
    } else if (pattern == "cp" || pattern == "rsync") {
        QVERIFY(bo.writeFile(bo.spare + "src.dat", bo.records(3)));
        QCOMPARE(QProcess::execute(pattern, {QFile::decodeName(bo.spare + "src.dat"), QFile::decodeName(path)}), 0);
    } else if (pattern == "many files at once, one still being written") {
        const int slow = bo.open(path, O_WRONLY | O_CREAT | O_APPEND);
        QVERIFY(BackOffice::put(slow, bo.records(1)));
        for (int i = 2; i <= 21; ++i) QVERIFY(bo.writeFile(bo.send + bo.name(i), bo.records(1)));
        pause(kSettleMs + 300);
        QVERIFY(BackOffice::put(slow, bo.records(1)));
        ::close(slow);
    } else if (before) {
        // Another process that appends a record every 50 ms, from before the relay's start
        // until after it is up; its open happened before the relay could see it.
        const QByteArray all = bo.records(60);
        QVERIFY(bo.writeFile(bo.spare + "all.dat", all));
        QProcess writer;
        writer.start(QStringLiteral("/bin/sh"),
                     {"-c",
                      "exec 3>>\"$1\"; i=0; while [ $i -lt 60 ]; do "
                      "dd if=\"$2\" bs=352 skip=$i count=1 status=none >&3; sleep 0.05; i=$((i+1)); done",
                      "sh", QFile::decodeName(path), QFile::decodeName(bo.spare + "all.dat")});
        QVERIFY(writer.waitForStarted());
        QVERIFY(waitFor([&] { return QFileInfo(QFile::decodeName(path)).size() >= 352; }, 5000));
        QVERIFY(startRelay());
        QVERIFY(writer.waitForFinished(30000));
        QCOMPARE(writer.exitCode(), 0);
    }

    // Everything at the bank and nothing left in Send (so nothing can be read again); then a
    // little longer, for a second copy to show.
    const auto requestsInSend = [&] { return QDir(root.path("Send")).entryList({"KE*"}, QDir::Files).size(); };
    QVERIFY2(waitFor([&] { return bank.messages.size() >= bo.written.size() && requestsInSend() == 0; }, 30000),
             qPrintable(QStringLiteral("%1 of %2 at the bank, %3 in Send")
                            .arg(bank.messages.size())
                            .arg(bo.written.size())
                            .arg(requestsInSend()) +
                        QStringLiteral("; main log: ") + fromCp949(root.mainLog().right(2000))));
    pause(600);

    QList<QByteArray> expected;
    for (const QByteArray& r : bo.written) expected.append(r.left(350));
    QList<QByteArray> got = bank.messages;
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    QCOMPARE(got, expected);

    // Sent: whole files of whole records which, together, are every record written once.
    const QStringList sent = QDir(root.path("Sent")).entryList(QDir::Files | QDir::Hidden);
    QList<QByteArray> inSent;
    for (const QString& f : sent) {
        const QByteArray content = readAll(root.path("Sent/" + f));
        QVERIFY2(f.startsWith(QLatin1String("KE")) && content.size() % 352 == 0, qPrintable(f));
        for (qsizetype at = 0; at < content.size(); at += 352) inSent.append(content.mid(at, 352));
    }
    QList<QByteArray> written = bo.written;
    std::sort(written.begin(), written.end());
    std::sort(inSent.begin(), inSent.end());
    QCOMPARE(inSent, written);
    if (files > 0) QCOMPARE(sent.size(), files);

    if (!lease) {
        // The start line and `karvent status` name the fallback as the risk it is.
        QVERIFY(root.mainLog().contains("Send Pick-Up : no CAP_LEASE"));
        QByteArray out;
        QCOMPARE(runKarvent({"status", "--app-dir", root.dir()}, &out), 0);
        QVERIFY2(out.contains("FALLBACK"), out.constData());
    }
    QCOMPARE(relay->terminate(), 0);
}

QTEST_GUILESS_MAIN(TestE2ePickup)
#include "test_e2e_pickup.moc"
