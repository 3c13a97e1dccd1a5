// The status window and the tray as the engine drives them: event list, panels, counters,
// bank grid, the menu, showing and hiding, the close question and the start-up loop.
#include "app/gui/settings_dialog.h"
#include "app/gui/status_window.h"
#include "relay/engine.h"
#include "message/catalogue.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "settings/paths.h"
#include "support/fixtures.h"
#include "gui_test_support.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTest>

#include <memory>

using namespace karvent;
using namespace karvent::test;

namespace {

// A window on an engine that went through start-up up to the settings check.
struct Desk {
    Root root;
    FakeClock clock{QDateTime(QDate(2024, 1, 5), QTime(9, 0, 5))};
    std::unique_ptr<Engine> engine;
    std::unique_ptr<StatusWindow> window;

    // withConfig false writes no Config.dat, which the start-up loop tests use for unset ports.
    // The window is constructed before prepare runs.
    explicit Desk(bool withConfig = true) {
        // This writes send port 10105, receive port 10106 and pacing 400.
        if (withConfig) root.writeConfig(10105, 10106, 400);
        engine = std::make_unique<Engine>(initPaths(root.dir()), clock);
        window = std::make_unique<StatusWindow>(*engine);
        QString error;
        if (!engine->prepare(&error)) qFatal("prepare: %s", qPrintable(error));
    }
    // The tests drive the window only through the engine's status sink, as the engine itself
    // would.
    StatusSink& sink() { return engine->status(); }
    // A missing label yields a marker that names it, so the comparison fails with that name
    // instead of dereferencing null.
    QString text(const char* label) const {
        auto* l = window->findChild<QLabel*>(QLatin1String(label));
        return l ? l->text() : QStringLiteral("<no %1>").arg(QLatin1String(label));
    }
    QListWidget* list() const { return window->findChild<QListWidget*>(QStringLiteral("eventList")); }
    QTableWidget* grid() const { return window->findChild<QTableWidget*>(QStringLiteral("bankGrid")); }
    QStringList lines() const {
        QStringList out;
        for (int i = 0; i < list()->count(); ++i) out << list()->item(i)->text();
        return out;
    }
    // What the transport reports after a message written to the bank.
    void send(const QByteArray& code, int seq, const QByteArray& status = K("정상 송신")) {
        reportEvent(sink(), true, code, seq, status);
    }
    void receive(const QByteArray& code, int seq, const QByteArray& status = K("정상 수신")) {
        reportEvent(sink(), false, code, seq, status);
    }
};

QString u(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

class TestStatusWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initialTextsOfStartUp();
    void sendAndReceiveFillTheirPanels();
    void eventListKeepsTheLast30Lines();
    void linesThatDoNotTrimStayUntilTheNextEvent();
    void bankGridRowsAndReset();
    void trayMenuItemsInOrder();
    void showAndHideMoveTheTrayMenu();
    void withoutTrayTheWindowIsShownAtStart();
    void closeAsksFirst_data();
    void closeAsksFirst();
    void startUpLoopAsksAgainAfterCancel();
    void startUpLoopEndsOnceThePortsAreSet();
};

void TestStatusWindow::initialTextsOfStartUp() {
    Desk d;
    QCOMPARE(d.window->windowTitle(), u("Karvent 프로그램 V2.12 - 상태보기"));
    QCOMPARE(d.text("lastSendKind"), u("   내역없음"));
    QCOMPARE(d.text("lastSendState"), u("   송신내역없음"));
    QCOMPARE(d.text("lastReceiveKind"), u("   내역없음"));
    QCOMPARE(d.text("lastReceiveState"), u("   수신내역없음"));
    QCOMPARE(d.text("lastSendTime"), QString());
    // The start moment comes from Desk's FakeClock, not the real time, so the text is fixed.
    QCOMPARE(d.text("StartMoment"), u("2024년01월05일  09:00:05 AM"));
    QCOMPARE(d.grid()->rowCount(), 0);
    QCOMPARE(d.grid()->horizontalHeaderItem(0)->text(), u("   은행   "));
    QCOMPARE(d.grid()->horizontalHeaderItem(1)->text(), u(" 개시여부 "));
    QCOMPARE(d.grid()->horizontalHeaderItem(2)->text(), u("         전송시간"));
    QCOMPARE(d.window->width(), 520);
    QCOMPARE(d.window->height(), 677);
    QCOMPARE(d.window->minimumHeight(), 600);
    QVERIFY(!d.window->isVisible());  // the program starts in the tray
}

void TestStatusWindow::sendAndReceiveFillTheirPanels() {
    Desk d;
    d.sink().setField(StatusField::LastSendTime, "2024-01-05 09:00:05");
    d.send("0800100", 42);
    d.sink().setField(StatusField::SentToday, "1");
    d.sink().setField(StatusField::QueuedCount, "0");
    // The catalogue name is CP949 and is converted before comparing. The kind label carries four
    // leading spaces, and the event line is name, six-digit sequence and status.
    const QString desc = fromCp949(messageTypeName("0800100"));
    QVERIFY(desc.startsWith(u("업무 개시 요구")));
    QCOMPARE(d.text("lastSendKind"), "    " + desc);
    QCOMPARE(d.text("lastSendState"), u("    정상 송신"));
    QCOMPARE(d.text("lastSendTime"), u("2024-01-05 09:00:05"));
    QCOMPARE(d.text("sentToday"), u("1"));
    QCOMPARE(d.text("queuedCount"), u("0"));
    // reportEvent pads sequence 42 to 000042.
    QCOMPARE(d.lines().last(), desc + u(" 000042 정상 송신"));
    // The receive side is untouched by a send.
    QCOMPARE(d.text("lastReceiveKind"), u("   내역없음"));

    // A code outside the catalogue is named by its digits.
    d.sink().setField(StatusField::LastReceiveTime, "2024-01-05 09:00:07");
    // 0999999 is not in the catalogue, so the kind label and the event line show its digits.
    d.receive("0999999", 7);
    d.sink().setField(StatusField::ReceivedToday, "1");
    QCOMPARE(d.text("lastReceiveKind"), u("    알수없음 (0999999)"));
    QCOMPARE(d.text("lastReceiveState"), u("    정상 수신"));
    QCOMPARE(d.text("lastReceiveTime"), u("2024-01-05 09:00:07"));
    QCOMPARE(d.text("receivedToday"), u("1"));
    QCOMPARE(d.text("lastSendKind"), "    " + desc);
    QCOMPARE(d.lines().last(), u("알수없음 (0999999) 000007 정상 수신"));

    // A client socket error replaces the send status without the four spaces.
    const QByteArray err = socketErrorText(SocketConnectError, 111);
    // The error text is set directly as the field, so it is compared without the four-space prefix
    // that showLast adds.
    d.sink().setField(StatusField::LastSendState, err);
    d.sink().addEventLine("CLIENT - " + err);
    QCOMPARE(d.text("lastSendState"), fromCp949(err));
    QCOMPARE(d.lines().last(), "CLIENT - " + fromCp949(err));

    // The running caption goes to the window and the tray icon.
    d.sink().setField(StatusField::Caption, K("송수신모듈 V2.12 - 송수신 포트 : ") + "10105");
    QCOMPARE(d.window->windowTitle(), u("송수신모듈 V2.12 - 송수신 포트 : 10105"));
    // The tray icon's tool tip follows the caption as well.
    QCOMPARE(d.window->trayIcon()->toolTip(), d.window->windowTitle());
}

// After 31 sends the oldest line (sequence 1) is gone, so the list holds sequences 2 to 31. The
// last row is current and selected.
void TestStatusWindow::eventListKeepsTheLast30Lines() {
    Desk d;
    for (int i = 1; i <= 31; ++i) d.send("0800100", i);
    const QStringList lines = d.lines();
    QCOMPARE(lines.size(), 30);
    QVERIFY2(lines.first().contains(u(" 000002 ")), qPrintable(lines.first()));
    QVERIFY2(lines.last().contains(u(" 000031 ")), qPrintable(lines.last()));
    QCOMPARE(d.list()->currentRow(), 29);
    QVERIFY(d.list()->item(29)->isSelected());
}

// Three error lines grow the list to 33 without trimming. The next event adds a 34th line and
// trims to 30 by dropping the four oldest, so sequence 5 comes first and the receive's sequence 1
// comes last.
void TestStatusWindow::linesThatDoNotTrimStayUntilTheNextEvent() {
    Desk d;
    for (int i = 1; i <= 30; ++i) d.send("0800100", i);
    for (int i = 0; i < 3; ++i) d.sink().addEventLine("SERVER - error " + QByteArray::number(i));
    QCOMPARE(d.list()->count(), 33);
    QCOMPARE(d.list()->currentRow(), 32);
    d.receive("0810100", 1);
    const QStringList lines = d.lines();
    QCOMPARE(lines.size(), 30);
    QVERIFY(lines.first().contains(u(" 000005 ")));
    QVERIFY(lines.last().contains(u(" 000001 ")));

    // A long outage with nothing but error lines is still bounded.
    for (int i = 0; i < StatusWindow::kUntrimmedLines + 20; ++i) d.sink().addEventLine("CLIENT - error");
    // kUntrimmedLines caps growth from error lines alone, so the count stops there even with 20
    // more lines.
    QCOMPARE(d.list()->count(), StatusWindow::kUntrimmedLines);
}

// Rows are numbered from 1. A row number of 1 restarts the grid at a single row.
void TestStatusWindow::bankGridRowsAndReset() {
    Desk d;
    const QByteArray moment = K("2024년01월05일09시30분00초");
    d.sink().addBankRow(1, K(" 국민은행"), K(" 개시성공"), moment);
    d.sink().addBankRow(2, K(" 신한은행"), K(" 개시실패"), moment);
    // A bank with no name is shown as the raw text it was given.
    d.sink().addBankRow(3, " 88", K(" 개시종료"), moment);
    QTableWidget* g = d.grid();
    QCOMPARE(g->rowCount(), 3);
    QCOMPARE(g->item(0, 0)->text(), u(" 국민은행"));
    QCOMPARE(g->item(1, 1)->text(), u(" 개시실패"));
    QCOMPARE(g->item(2, 0)->text(), u(" 88"));
    QCOMPARE(g->item(2, 2)->text(), u("2024년01월05일09시30분00초"));

    // After a business start the count starts over: the next result is the first row
    // and the grid shrinks to it.
    d.sink().addBankRow(1, K(" 우리은행"), K(" 개시성공"), moment);
    QCOMPARE(g->rowCount(), 1);
    QCOMPARE(g->item(0, 0)->text(), u(" 우리은행"));

    // resetBankRows empties the grid, and the next row 1 starts it again.
    d.sink().resetBankRows();
    QCOMPARE(g->rowCount(), 0);
    d.sink().addBankRow(1, K(" 국민은행"), K(" 개시종료"), moment);
    QCOMPARE(g->rowCount(), 1);
    QCOMPARE(g->item(0, 1)->text(), u(" 개시종료"));
}

void TestStatusWindow::trayMenuItemsInOrder() {
    Desk d;
    const QList<QAction*> items = d.window->trayMenu()->actions();
    QCOMPARE(items.size(), 5);
    const char* names[] = {"showStatus", "businessStart", "businessEnd", "settings", "quit"};
    const char* captions[] = {"상태보기", "개시전문", "개시종료", "환경설정", "종료"};
    // The two business items start disabled, and the other three are enabled.
    const bool enabled[] = {true, false, false, true, true};
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(items[i]->objectName(), QLatin1String(names[i]));
        QCOMPARE(items[i]->text(), u(captions[i]));
        QCOMPARE(items[i]->isEnabled(), enabled[i]);
    }
}

void TestStatusWindow::showAndHideMoveTheTrayMenu() {
    Desk d;
    // trayAvailable is replaced, so the test does not depend on the desktop having a tray.
    d.window->trayAvailable = [] { return true; };
    // With a tray, appearing leaves the window hidden and the icon holds the menu.
    d.window->appearOnDesktop();
    QVERIFY(d.window->usesTray());
    QVERIFY(!d.window->isVisible());
    QCOMPARE(d.window->trayIcon()->contextMenu(), d.window->trayMenu());

    // "상태보기": the window is shown and the icon has no menu while it is.
    d.window->trayMenu()->actions().at(0)->trigger();
    // The menu moves off the icon while the window is shown.
    QVERIFY(d.window->isVisible());
    QCOMPARE(d.window->trayIcon()->contextMenu(), nullptr);

    // "&닫기" hides it and gives the menu back; the program runs on.
    QSignalSpy closed(d.window.get(), &StatusWindow::closeConfirmed);
    // The hide button only hides the window: closeConfirmed stays at zero and the menu returns to
    // the icon.
    d.window->findChild<QPushButton*>(QStringLiteral("hideButton"))->click();
    QVERIFY(!d.window->isVisible());
    QCOMPARE(d.window->trayIcon()->contextMenu(), d.window->trayMenu());
    QCOMPARE(closed.count(), 0);

    // Hidden, the window keeps being updated.
    d.send("0800100", 9);
    QVERIFY(d.lines().last().contains(u(" 000009 ")));
}

void TestStatusWindow::withoutTrayTheWindowIsShownAtStart() {
    Desk d;
    d.window->trayAvailable = [] { return false; };
    d.window->appearOnDesktop();
    QVERIFY(!d.window->usesTray());
    QVERIFY(d.window->isVisible());
    // "&닫기" cannot hide into a tray that is not there: the window is minimised instead.
    d.window->hideToTray();
    // Without a tray, hiding minimises instead, and showStatus restores the window.
    QVERIFY(d.window->isMinimized());
    d.window->showStatus();
    QVERIFY(d.window->isVisible());
    QVERIFY(!d.window->isMinimized());
}

// The quit menu item and the window's own close are each tried with both answers.
void TestStatusWindow::closeAsksFirst_data() {
    QTest::addColumn<bool>("fromMenu");
    QTest::addColumn<bool>("answer");
    QTest::newRow("menu, no") << true << false;
    QTest::newRow("menu, yes") << true << true;
    QTest::newRow("window close, no") << false << false;
    QTest::newRow("window close, yes") << false << true;
}

void TestStatusWindow::closeAsksFirst() {
    QFETCH(bool, fromMenu);
    QFETCH(bool, answer);
    Desk d;
    d.window->trayAvailable = [] { return false; };
    d.window->appearOnDesktop();
    ScriptedPrompts p;
    p.answers = {answer};
    QSignalSpy closed(d.window.get(), &StatusWindow::closeConfirmed);
    if (fromMenu) {
        // Action 4 is the quit item, as trayMenuItemsInOrder fixes the order.
        d.window->trayMenu()->actions().at(4)->trigger();
    } else {
        d.window->close();
    }
    QCOMPARE(p.questions.size(), 1);
    QCOMPARE(p.questions[0].text, u("프로그램을 종료하시겠습니까?"));
    // The close question defaults to No, and closeConfirmed is emitted only on Yes. On No the
    // window stays visible.
    QCOMPARE(p.questions[0].yesDefault, false);
    QCOMPARE(closed.count(), answer ? 1 : 0);
    if (!answer) QVERIFY(d.window->isVisible());
}

void TestStatusWindow::startUpLoopAsksAgainAfterCancel() {
    Desk d(false);  // no Config.dat: both ports 0
    QVERIFY(!d.engine->settingsValid());
    ScriptedPrompts p;
    // Yes, yes, no: each Yes opens the dialog, which OnModal cancels, and the final No ends the
    // loop with false. That makes three questions and two dialogs.
    p.answers = {true, true, false};
    // The user opens the dialog, types a port and cancels; twice.
    OnModal<SettingsDialog> cancel([](SettingsDialog* dlg) {
        // A port is typed before Escape, so the test also proves that the cancelled value reaches
        // neither the file nor the record.
        dlg->findChild<QLineEdit*>(QStringLiteral("sendPort"))->setText(QStringLiteral("10105"));
        QTest::keyClick(dlg, Qt::Key_Escape);
    });
    QVERIFY(!d.window->askUntilSettingsValid());
    QCOMPARE(cancel.count, 2);
    QCOMPARE(p.questions.size(), 3);
    for (const auto& q : p.questions) {
        QCOMPARE(q.text, u("환경 설정 과정을 진행하시겠습니까?"));
        QVERIFY(q.yesDefault);
    }
    // No file is created and the in-memory send port stays 0.
    QVERIFY(!QFile::exists(d.root.path(QStringLiteral("Data/Config.dat"))));
    QCOMPARE(d.engine->context().settings.config.sendPort(), 0);
}

void TestStatusWindow::startUpLoopEndsOnceThePortsAreSet() {
    Desk d(false);
    // A first start: not even the settings folder exists yet.
    QVERIFY(QDir(d.root.path(QStringLiteral("Data"))).removeRecursively());
    ScriptedPrompts p;
    p.answers = {true};
    OnModal<SettingsDialog> fill([](SettingsDialog* dlg) {
        dlg->findChild<QLineEdit*>(QStringLiteral("sendPort"))->setText(QStringLiteral("10105"));
        dlg->findChild<QLineEdit*>(QStringLiteral("receivePort"))->setText(QStringLiteral("10106"));
        dlg->findChild<QPushButton*>(QStringLiteral("ok"))->click();
    });
    // One Yes opens the dialog, which is filled with both ports and accepted, so the loop ends
    // after one question and returns true.
    QVERIFY(d.window->askUntilSettingsValid());
    QCOMPARE(p.questions.size(), 1);
    QCOMPARE(fill.count, 1);
    QVERIFY2(p.warnings.isEmpty(), qPrintable(p.warnings.join('\n')));
    // The ports are read back from the file itself, not only from the engine's record.
    const ConfigRecord disk = d.root.readConfig();
    QCOMPARE(disk.sendPort(), 10105);
    QCOMPARE(disk.recvPort(), 10106);
    QVERIFY(d.engine->settingsValid());
}

QTEST_MAIN(TestStatusWindow)
#include "gui_test_status_window.moc"
