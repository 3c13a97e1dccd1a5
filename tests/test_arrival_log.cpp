// The arrival log's file: what a crash or a power cut can leave at its end (half a record, a
// record whose bytes are not the ones written, the bytes of an older chain behind a new one)
// ends the chain there and is cut off, so the next record follows the last whole one.
#include "inbound/arrival_log.h"
#include "platform/crc32c.h"
#include "support/fixtures.h"

#include <QFile>
#include <QTest>

#include <functional>

using namespace karvent;
using namespace karvent::test;

namespace {

struct Read {
    QList<QByteArray> payloads;  // of the records after the base, in order
    ArrivalLog::Visit visit() {
        return [this](const ArrivalLog::Record& r) {
            if (r.type != ArrivalLog::Base) payloads.append(r.payload);
            return true;
        };
    }
};

qint64 sizeOf(const QString& path) { return QFileInfo(path).size(); }

bool cutTo(const QString& path, qint64 size) {
    QFile f(path);
    return f.open(QIODevice::ReadWrite) && f.resize(size);
}

bool overwrite(const QString& path, qint64 at, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::ReadWrite) && f.seek(at) && f.write(bytes) == bytes.size();
}

}  // namespace

class TestArrivalLog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void aDamagedTailEndsTheChainAndIsCutOff_data();
    void aDamagedTailEndsTheChainAndIsCutOff();
    void aNewChainHidesTheOldOneBehindIt();
    void aReplacedLogHoldsWhatWasKept();
    void checksumsAreCastagnoliOnEveryMachine();
};

void TestArrivalLog::aDamagedTailEndsTheChainAndIsCutOff_data() {
    // What is done to the file after three records "one", "two", "three" were synced; the
    // records the next open reads.
    QTest::addColumn<int>("damage");
    QTest::addColumn<QList<QByteArray>>("kept");
    enum { None, HalfHeader, HalfPayload, FlippedByte, Garbage, ZeroTail };
    const QList<QByteArray> all{"one", "two", "three"}, two{"one", "two"};
    QTest::newRow("whole") << int(None) << all;
    QTest::newRow("last record cut inside its header") << int(HalfHeader) << two;
    QTest::newRow("last record cut inside its payload") << int(HalfPayload) << two;
    QTest::newRow("a byte of the last record changed") << int(FlippedByte) << two;
    QTest::newRow("bytes that are no record behind it") << int(Garbage) << all;
    QTest::newRow("zeros behind it (a size grown, data lost)") << int(ZeroTail) << all;
}

void TestArrivalLog::aDamagedTailEndsTheChainAndIsCutOff() {
    QFETCH(int, damage);
    QFETCH(QList<QByteArray>, kept);
    Root root;
    const QString path = root.path("karvent-journal.arrivals");
    qint64 lastAt = 0;
    {
        ArrivalLog log;
        QString error;
        QVERIFY2(log.open(path, true, nullptr, "base", &error), qPrintable(error));
        log.add(ArrivalLog::Arrival, "one");
        log.add(ArrivalLog::Arrival, "two");
        QVERIFY(log.sync(&error));
        lastAt = log.add(ArrivalLog::Arrival, "three");
        QVERIFY(log.sync(&error));
    }
    const qint64 whole = sizeOf(path);
    switch (damage) {
    case 1: QVERIFY(cutTo(path, lastAt + ArrivalLog::kHeader - 3)); break;
    case 2: QVERIFY(cutTo(path, whole - 2)); break;
    case 3: QVERIFY(overwrite(path, whole - 1, "X")); break;
    case 4: QVERIFY(overwrite(path, whole, QByteArray(40, '\x5a'))); break;
    case 5: QVERIFY(overwrite(path, whole, QByteArray(4096, '\0'))); break;
    default: break;
    }
    const qint64 chainEnd = kept.size() == 3 ? whole : lastAt;

    Read read;
    ArrivalLog log;
    QString error;
    QVERIFY2(log.open(path, true, read.visit(), "base", &error), qPrintable(error));
    QCOMPARE(read.payloads, kept);
    QCOMPARE(log.end(), chainEnd);
    QCOMPARE(sizeOf(path), chainEnd);
    // The next record follows the last whole one and is read with it.
    log.add(ArrivalLog::Arrival, "four");
    QVERIFY(log.sync(&error));
    log.close();
    Read again;
    QVERIFY(log.open(path, true, again.visit(), "base", &error));
    QCOMPARE(again.payloads, kept + QList<QByteArray>{"four"});
}

void TestArrivalLog::aNewChainHidesTheOldOneBehindIt() {
    Root root;
    const QString path = root.path("karvent-journal.arrivals");
    ArrivalLog log;
    QString error;
    QVERIFY(log.open(path, true, nullptr, "base", &error));
    for (int i = 0; i < 5; ++i) log.add(ArrivalLog::Arrival, "old" + QByteArray::number(i));
    QVERIFY(log.sync(&error));
    const qint64 oldEnd = log.end();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray oldBytes = file.readAll();
    file.close();
    // Everything filed: a new chain, the file cut to it.
    QVERIFY(log.restart("base", &error));
    log.add(ArrivalLog::Arrival, "new");
    QVERIFY(log.sync(&error));
    const qint64 newEnd = log.end();
    log.close();
    QCOMPARE(sizeOf(path), newEnd);
    // Where the cut did not reach the disk (sync off, a power cut), the old chain's bytes
    // stand behind the new one.
    QVERIFY(file.open(QIODevice::Append));
    QCOMPARE(file.write(oldBytes.mid(newEnd)), oldEnd - newEnd);
    file.close();
    QCOMPARE(sizeOf(path), oldEnd);

    Read read;
    QVERIFY(log.open(path, true, read.visit(), "base", &error));
    QCOMPARE(read.payloads, QList<QByteArray>{"new"});
    QVERIFY(sizeOf(path) < oldEnd);
    // The status command's reading sees the same.
    Read status;
    QVERIFY(ArrivalLog::readChain(path, status.visit(), &error));
    QCOMPARE(status.payloads, QList<QByteArray>{"new"});
}

void TestArrivalLog::aReplacedLogHoldsWhatWasKept() {
    Root root;
    const QString path = root.path("karvent-journal.arrivals");
    ArrivalLog log;
    QString error;
    QVERIFY(log.open(path, true, nullptr, "base", &error));
    for (int i = 0; i < 4; ++i) log.add(ArrivalLog::Arrival, "m" + QByteArray::number(i));
    QVERIFY(log.sync(&error));
    QVERIFY(log.rewrite("base", [](const ArrivalLog::Add& add) {
        add(ArrivalLog::Arrival, "m2");
        return true;
    }, &error));
    log.add(ArrivalLog::Arrival, "m4");
    QVERIFY(log.sync(&error));
    log.close();
    QVERIFY(!QFile::exists(path + ".new"));
    Read read;
    QVERIFY(log.open(path, true, read.visit(), "base", &error));
    QCOMPARE(read.payloads, (QList<QByteArray>{"m2", "m4"}));
    // One writer: a second open of the same log is refused while the first holds it.
    ArrivalLog second;
    QVERIFY(!second.open(path, true, nullptr, "base", &error));
}

QTEST_GUILESS_MAIN(TestArrivalLog)
// The instruction and the table must agree: a log written where one is used is read where
// the other is.
void TestArrivalLog::checksumsAreCastagnoliOnEveryMachine() {
    QCOMPARE(crc32c("123456789", 9), 0xE3069283u);
    QCOMPARE(crc32cPortable("123456789", 9), 0xE3069283u);
    QByteArray bytes;
    quint32 x = 12345;
    for (int i = 0; i < 5000; ++i) {
        x = x * 1103515245u + 12345u;
        bytes += static_cast<char>(x >> 24);
    }
    for (const qsizetype n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 514, 5000}) {
        QCOMPARE(crc32c(bytes.constData(), n), crc32cPortable(bytes.constData(), n));
        // Unaligned starts, and a sum carried over two pieces.
        QCOMPARE(crc32c(bytes.constData() + 3, n / 2), crc32cPortable(bytes.constData() + 3, n / 2));
        QCOMPARE(crc32c(bytes.constData() + n / 3, n - n / 3, crc32c(bytes.constData(), n / 3)),
                 crc32cPortable(bytes.constData(), n));
    }
}

#include "test_arrival_log.moc"
