// Pictures of the status window in a running state and of the settings dialog, for the
// README and for looking at what a user sees. They are written next to the test program
// (or to $KARVENT_SCREENSHOT_DIR).
#include "app/gui/settings_dialog.h"
#include "app/gui/status_window.h"
#include "relay/engine.h"
#include "message/catalogue.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "settings/paths.h"
#include "support/fixtures.h"
#include "gui_test_support.h"

#include <QDir>
#include <QFontInfo>
#include <QFontMetrics>
#include <QListWidget>
#include <QTest>

using namespace karvent;
using namespace karvent::test;

namespace {

QString outputDir() {
    const QString env = qEnvironmentVariable("KARVENT_SCREENSHOT_DIR");
    return env.isEmpty() ? QCoreApplication::applicationDirPath() : env;
}

}  // namespace

class TestScreenshot : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void eventListFontIsMonospacedKorean();
    void statusWindowInARunningState();
    void settingsDialog();
};

void TestScreenshot::eventListFontIsMonospacedKorean() {
    const QFont f = eventListFont();
    const QFontMetrics m(f);
    const QByteArray family = QFontInfo(f).family().toUtf8();
    // Hangul from the face itself, not boxes or a proportional fallback.
    QVERIFY2(m.inFontUcs4(U'프'), family.constData());
    // Descriptions are padded to 34 bytes of code page 949, where a syllable takes two: the
    // columns after them line up only if a syllable is exactly two characters wide.
    const int cell = m.horizontalAdvance(QLatin1Char('W'));
    QCOMPARE(m.horizontalAdvance(QLatin1Char('i')), cell);
    QCOMPARE(m.horizontalAdvance(QString::fromUtf8("업무")), 4 * cell);
}

void TestScreenshot::statusWindowInARunningState() {
    Root root;
    root.writeConfig(freePort(), freePort(), 400);
    FakeClock clock(QDateTime(QDate(2024, 1, 5), QTime(8, 59, 58)));
    Engine engine(initPaths(root.dir()), clock);
    StatusWindow window(engine);
    QString error;
    QVERIFY2(engine.prepare(&error), qPrintable(error));
    QVERIFY2(engine.start(&error), qPrintable(error));
    StatusSink& s = engine.status();

    auto moment = [&] { return toCp949(clock.now().toString(QStringLiteral("yyyy'년'MM'월'dd'일'HH'시'mm'분'ss'초'"))); };
    // One message each way, with the moment and the counter of its direction.
    auto event = [&](bool send, const QByteArray& code, int seq, const QByteArray& status, int count) {
        clock.advanceMs(send ? 1500 : 800);
        s.setField(send ? StatusField::LastSendTime : StatusField::LastReceiveTime, clock.format("yyyy-MM-dd HH:mm:ss"));
        reportEvent(s, send, code, seq, status);
        s.setField(send ? StatusField::SentToday : StatusField::ReceivedToday, QByteArray::number(count));
    };
    auto send = [&](const QByteArray& code, int seq, const QByteArray& status, int waiting, int total) {
        event(true, code, seq, status, total);
        s.setField(StatusField::QueuedCount, QByteArray::number(waiting));
    };
    auto receive = [&](const QByteArray& code, int seq, const QByteArray& status, int count) {
        event(false, code, seq, status, count);
    };

    send("0800100", 42, K("정상 송신"), 3, 1);
    receive("0810100", 42, K("정상 수신 - 정상처리"), 1);
    s.addBankRow(1, K(" 국민은행"), K(" 개시성공"), moment());
    receive("0810100", 43, K("정상 수신 - 개시전문 미처리"), 2);
    s.addBankRow(2, K(" 신한은행"), K(" 개시실패"), moment());
    send("0100100", 44, K("정상 송신"), 2, 2);
    send("0101100", 45, K("정상 송신"), 1, 3);
    const QByteArray err = socketErrorText(SocketConnectError, 111);
    s.setField(StatusField::LastSendState, err);
    s.addEventLine("CLIENT - " + err);
    int total = 3, received = 2;
    for (int seq = 46; seq < 62; ++seq) send(seq % 3 ? "0101100" : "0100100", seq, K("정상 송신"), 61 - seq, ++total);
    receive("0200300", 7, K("정상 수신"), ++received);
    receive("0111100", 46, K("정상 수신 - 정상처리"), ++received);
    receive("0999999", 8, K("정상 수신"), ++received);

    window.trayAvailable = [] { return false; };
    window.appearOnDesktop();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.size(), QSize(520, 677));
    const QImage shot = window.grab().toImage();
    QCOMPARE(shot.size(), QSize(520, 677));
    // The heading is yellow on green.
    QCOMPARE(shot.pixelColor(4, 4), QColor(0x00, 0x80, 0x00));
    const QString path = QDir(outputDir()).filePath(QStringLiteral("status-window.png"));
    QVERIFY2(shot.save(path), qPrintable(path));
    qInfo("saved %s", qPrintable(path));
    engine.close();
}

void TestScreenshot::settingsDialog() {
    Root root;
    root.writeConfig(10105, 10106, 400);
    FakeClock clock(QDateTime(QDate(2024, 1, 5), QTime(9, 0, 0)));
    Engine engine(initPaths(root.dir()), clock);
    QString error;
    QVERIFY2(engine.prepare(&error), qPrintable(error));
    SettingsDialog dialog(engine);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Every visible control lies inside the fixed client area.
    for (QWidget* w : dialog.findChildren<QWidget*>()) {
        if (!w->isVisible()) continue;
        const QRect r(w->mapTo(&dialog, QPoint(0, 0)), w->size());
        QVERIFY2(dialog.rect().contains(r), qPrintable(w->objectName() + " " + w->metaObject()->className()));
    }
    const QString path = QDir(outputDir()).filePath(QStringLiteral("settings-dialog.png"));
    QVERIFY2(dialog.grab().save(path), qPrintable(path));
}

QTEST_MAIN(TestScreenshot)
#include "gui_test_screenshot.moc"
