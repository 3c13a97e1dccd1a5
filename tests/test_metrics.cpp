// The metrics file: its text is OpenMetrics as a strict parser reads it (Debian's
// python3-prometheus-client), and the file is replaced whole, at most every few seconds and
// only when its text changed; a folder it cannot be written to is logged once.
#include "relay/metrics.h"
#include "log/logs.h"
#include "platform/clock.h"
#include "support/fixtures.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

Q_DECLARE_METATYPE(karvent::MetricsFigures)

using namespace karvent;
using namespace karvent::test;

namespace {

// The families and samples the strict parser makes of `text`, as JSON; an error text when
// it refuses the text; empty when the parser is not installed.
constexpr const char* kParse = R"(
import json, sys
try:
    from prometheus_client.openmetrics.parser import text_string_to_metric_families
except ImportError:
    sys.exit(3)
try:
    out = [{"name": f.name, "type": f.type, "unit": f.unit,
            "samples": [[s.name, s.labels, s.value] for s in f.samples]}
           for f in text_string_to_metric_families(sys.stdin.read())]
except Exception as e:
    print("refused:", e)
    sys.exit(1)
print(json.dumps(out))
)";

struct Parsed {
    bool available = true;
    QString refused;
    QJsonArray families;
    QJsonObject family(const QString& name) const {
        for (const QJsonValue& f : families) {
            if (f.toObject().value("name").toString() == name) return f.toObject();
        }
        return {};
    }
};

Parsed parseOpenMetrics(const QByteArray& text) {
    Parsed p;
    QProcess py;
    // Debian's interpreter, where Debian's module is.
    py.start(QStringLiteral("/usr/bin/python3"), {"-c", kParse});
    if (!py.waitForStarted()) {
        p.available = false;
        return p;
    }
    py.write(text);
    py.closeWriteChannel();
    py.waitForFinished(30000);
    const QByteArray out = py.readAllStandardOutput();
    if (py.exitCode() == 3) p.available = false;
    else if (py.exitCode() != 0) p.refused = QString::fromUtf8(out + py.readAllStandardError());
    else p.families = QJsonDocument::fromJson(out).array();
    return p;
}

MetricsFigures busy() {
    MetricsFigures f;
    f.root = QStringLiteral("/var/lib/karvent/bank1");
    f.listening = true;
    f.startedAt = 1734000000.5;
    f.queued = 3;
    f.oldestQueuedAt = 1734000100.25;
    f.lastSendAt = 1734000200;
    f.lastReceiveAt = 1734000300.125;
    f.sentToday = 10, f.receivedToday = 20, f.sendFailuresToday = 2;
    f.sent = 4, f.received = 5, f.sendFailures = 1, f.refusedConnections = 7;
    f.leaseFallback = true;
    return f;
}

struct Sample {
    QString name;
    QJsonObject labels;
    double value = 0;
};

QList<Sample> samplesOf(const QJsonObject& family) {
    QList<Sample> out;
    for (const QJsonValue& v : family.value("samples").toArray()) {
        const QJsonArray s = v.toArray();
        out.append({s[0].toString(), s[1].toObject(), s[2].toDouble()});
    }
    return out;
}

}  // namespace

class TestMetrics : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void textIsOpenMetrics_data();
    void textIsOpenMetrics();
    void fileIsReplacedWholeOnlyWhenDueAndChanged();
    void unwritableFolderIsLoggedOnceAndItsEnd();
};

void TestMetrics::textIsOpenMetrics_data() {
    QTest::addColumn<MetricsFigures>("figures");
    QTest::addColumn<int>("moments");  // samples of the *_seconds families
    MetricsFigures fresh;
    fresh.root = QStringLiteral("/var/lib/karvent/bank1");
    fresh.startedAt = 1734000000;
    QTest::newRow("just started, nothing happened yet") << fresh << 1;
    QTest::newRow("busy") << busy() << 4;
    MetricsFigures closed = busy();
    closed.running = false;
    closed.listening = false;
    QTest::newRow("closed") << closed << 4;
    MetricsFigures odd = busy();
    odd.root = QStringLiteral("/srv/a \"quoted\" \\ back\nslash/은행");
    QTest::newRow("a root path that needs escaping") << odd << 4;
}

void TestMetrics::textIsOpenMetrics() {
    QFETCH(MetricsFigures, figures);
    QFETCH(int, moments);
    const QByteArray text = formatMetrics(figures);
    QVERIFY(text.endsWith("\n# EOF\n"));
    const Parsed p = parseOpenMetrics(text);
    if (!p.available) QSKIP("python3-prometheus-client is not installed (scripts/install-deps.sh)");
    QVERIFY2(p.refused.isEmpty(), qPrintable(p.refused + "\n" + QString::fromUtf8(text)));

    int seenMoments = 0;
    for (const QJsonValue& v : p.families) {
        const QJsonObject f = v.toObject();
        const QString name = f.value("name").toString();
        QVERIFY2(name.startsWith("karvent_"), qPrintable(name));
        for (const Sample& s : samplesOf(f)) {
            // One root label on every sample, exactly as given.
            QCOMPARE(s.labels.value("root").toString(), figures.root);
            QCOMPARE(s.labels.size(), 1);
            if (name.endsWith("_seconds")) ++seenMoments;
        }
        if (name.endsWith("_seconds")) QCOMPARE(f.value("unit").toString(), QStringLiteral("seconds"));
    }
    QCOMPARE(seenMoments, moments);  // unknown moments have no sample, not a 0 or a -1

    auto value = [&](const char* family) {
        const QList<Sample> s = samplesOf(p.family(QLatin1String(family)));
        return s.size() == 1 ? s[0].value : -999.0;
    };
    QCOMPARE(value("karvent_up"), figures.running ? 1.0 : 0.0);
    QCOMPARE(value("karvent_listening"), figures.listening ? 1.0 : 0.0);
    QCOMPARE(value("karvent_queue_messages"), double(figures.queued));
    QCOMPARE(value("karvent_today_received_messages"), double(figures.receivedToday));
    QCOMPARE(value("karvent_today_send_failures"), double(figures.sendFailuresToday));
    QCOMPARE(value("karvent_refused_connections"), double(figures.refusedConnections));
    QCOMPARE(value("karvent_lease_fallback"), figures.leaseFallback ? 1.0 : 0.0);
    QCOMPARE(value("karvent_start_time_seconds"), figures.startedAt);
    if (figures.lastReceiveAt >= 0) QCOMPARE(value("karvent_last_receive_timestamp_seconds"), figures.lastReceiveAt);
    // Counters since the start, with the suffix OpenMetrics gives their samples.
    const QJsonObject sent = p.family("karvent_sent_messages");
    QCOMPARE(sent.value("type").toString(), QStringLiteral("counter"));
    QCOMPARE(samplesOf(sent).value(0).name, QStringLiteral("karvent_sent_messages_total"));
    QCOMPARE(samplesOf(sent).value(0).value, double(figures.sent));
}

void TestMetrics::fileIsReplacedWholeOnlyWhenDueAndChanged() {
    QTemporaryDir dir;
    FakeClock clock(QDateTime(QDate(2024, 1, 5), QTime(9, 0)));
    Logs logs(dir.path(), clock);
    const QString path = dir.path() + "/collector/karvent.prom";
    QVERIFY(QDir().mkpath(dir.path() + "/collector"));
    MetricsFile file(path, logs);
    QVERIFY(file.enabled());
    QVERIFY(!MetricsFile(QString(), logs).enabled());

    MetricsFigures f = busy();
    QVERIFY(file.due(0));
    file.write(formatMetrics(f), 0);
    QCOMPARE(readAll(path), formatMetrics(f));
    struct stat first {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &first), 0);
    QCOMPARE(first.st_mode & 0777, 0644u);  // the collector runs as another user

    // A change within the interval waits; after it, the file is replaced by another inode
    // (a reader holding the old one reads it whole), with nothing left beside it.
    QVERIFY(!file.due(kMetricsIntervalMs - 1));
    QVERIFY(file.due(kMetricsIntervalMs));
    f.queued = 4;
    file.write(formatMetrics(f), kMetricsIntervalMs);
    QCOMPARE(readAll(path), formatMetrics(f));
    struct stat second {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &second), 0);
    QVERIFY(second.st_ino != first.st_ino);
    QCOMPARE(QDir(dir.path() + "/collector").entryList(QDir::Files), QStringList{"karvent.prom"});

    // The same text is not written again, however long it stays the same.
    const QDateTime mtime = QFileInfo(path).lastModified();
    QTest::qWait(20);
    file.write(formatMetrics(f), 10 * kMetricsIntervalMs);
    QCOMPARE(QFileInfo(path).lastModified(), mtime);
    struct stat third {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &third), 0);
    QCOMPARE(third.st_ino, second.st_ino);
}

void TestMetrics::unwritableFolderIsLoggedOnceAndItsEnd() {
    QTemporaryDir dir;
    FakeClock clock(QDateTime(QDate(2024, 1, 5), QTime(9, 0)));
    Logs logs(dir.path(), clock);
    const QString folder = dir.path() + "/collector";
    MetricsFile file(folder + "/karvent.prom", logs);  // the folder does not exist yet
    MetricsFigures f = busy();
    for (int i = 0; i < 5; ++i) {
        f.queued = i;
        file.write(formatMetrics(f), i * kMetricsIntervalMs);
    }
    QCOMPARE(readAll(logs.mainLogPath()).count("Metrics File Write Fail : "), 1);
    QVERIFY(readAll(logs.mainLogPath()).contains(folder.toUtf8()));

    // Once the folder is there, the next write goes through (the text it failed with counts
    // as not written) and says so.
    QVERIFY(QDir().mkpath(folder));
    file.write(formatMetrics(f), 5 * kMetricsIntervalMs);
    QCOMPARE(readAll(folder + "/karvent.prom"), formatMetrics(f));
    QCOMPARE(readAll(logs.mainLogPath()).count("Metrics file written again"), 1);
}

QTEST_GUILESS_MAIN(TestMetrics)
#include "test_metrics.moc"
