// The real binary on settings and journal files it cannot use as it would like: what stops
// the start is said on stderr and in the main log before any start line; what need not
// stop it does not.
#include "platform/codec.h"
#include "support/fixtures.h"

#include <QFile>
#include <QTest>

#include <sys/stat.h>

using namespace karvent;
using namespace karvent::test;

class TestE2eSettings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void aJournalThatCannotBeWrittenStopsTheStart();
};

void TestE2eSettings::aJournalThatCannotBeWrittenStopsTheStart() {
    Root root;
    root.writeConfig(freePort(), freePort());
    {
        Relay first(root);  // makes the journal
        QVERIFY(first.waitStarted());
        QCOMPARE(first.terminate(), 0);
    }
    const QString journal = root.path("karvent-journal.sqlite");
    QVERIFY(QFile::exists(journal));
    QVERIFY(giveToRelayUser(root.dir()));
    QVERIFY(takeFromRelayUser(journal));
    QCOMPARE(::chmod(QFile::encodeName(journal).constData(), 0444), 0);

    QByteArray out, err;
    QCOMPARE(runKarvent({"--headless", "--app-dir", root.dir()}, &out, &err, 30000, true), 2);
    QVERIFY2(err.contains("journal") && err.contains(journal.toUtf8()), err.constData());
    const QByteArray log = root.mainLog();
    QCOMPARE(log.count(K("프로그램 시작")), 1);  // the first run's only
    const qsizetype failAt = log.lastIndexOf("Journal Open Fail : " + toCp949(journal));
    QVERIFY2(failAt > log.lastIndexOf(K("프로그램 종료")), log.constData());
}

QTEST_GUILESS_MAIN(TestE2eSettings)
#include "test_e2e_settings.moc"
