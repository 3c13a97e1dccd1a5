// The settings dialog: what it shows, what OK stores (all or nothing), the hidden flags
// carried through, Enter moving the focus and Escape cancelling.
#include "app/gui/settings_dialog.h"
#include "relay/engine.h"
#include "platform/clock.h"
#include "settings/paths.h"
#include "support/fixtures.h"
#include "gui_test_support.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace karvent;
using namespace karvent::test;

namespace {

// A Config.dat with every flag set and reserved bytes that must survive a save.
ConfigRecord storedRecord() {
    ConfigRecord c;
    // Each byte gets a repeating pattern from 0xA0 to 0xAF (byte 17 gets 0xA0 + 1), so a byte the
    // dialog rewrites by mistake shows up in the hex comparisons. The setters below run afterwards
    // and overwrite only their own fields.
    for (int i = 0; i < ConfigRecord::kSize; ++i) c.bytes[i] = static_cast<char>(0xA0 + i % 16);
    c.setSendPort(10105);
    c.setRecvPort(10106);
    c.setSendDelayTime(400);
    // Each of the seven flags is set through one pointer-to-member loop. Four of them are hidden
    // in the dialog, so the other tests can check that they come back unchanged.
    for (auto set : {&ConfigRecord::setStartAtStart, &ConfigRecord::setUseStartTime, &ConfigRecord::setUseCloseTime,
                     &ConfigRecord::setCheckAtStart, &ConfigRecord::setUserDefine, &ConfigRecord::setSaveSilgleTran,
                     &ConfigRecord::setKukminReturn}) {
        (c.*set)(true);
    }
    // The sequence date and number have no widget. okStoresEverything expects them back on disk as
    // they are here.
    c.setSeqDate("20240105");
    c.setSeqNo(41);
    return c;
}

// This returns the object name of the application-wide focus widget, or a marker text when nothing
// has focus, so a failed QCOMPARE prints something readable instead of crashing.
QString focused() {
    const QWidget* w = QApplication::focusWidget();
    return w ? w->objectName() : QStringLiteral("<nothing>");
}

// This gives the record as exactly kSize raw bytes, so a whole record compares byte for byte with
// the file read back from disk.
QByteArray bytes(const ConfigRecord& c) { return QByteArray(c.bytes.data(), ConfigRecord::kSize); }

// Each test builds its own Setup: a temporary root holding the stored record, an engine on a fixed
// clock, and the dialog shown and made active.
struct Setup {
    Root root;
    FakeClock clock{QDateTime(QDate(2024, 1, 5), QTime(9, 0, 5))};
    std::unique_ptr<Engine> engine;
    std::unique_ptr<SettingsDialog> dialog;

    Setup() {
        // The record is written before the engine is built and prepared, so the dialog starts from
        // these values.
        root.writeConfig(storedRecord());
        engine = std::make_unique<Engine>(initPaths(root.dir()), clock);
        QString error;
        // A failed prepare stops the whole run with its error, rather than letting the dialog
        // comparisons fail for an unrelated reason.
        if (!engine->prepare(&error)) qFatal("prepare: %s", qPrintable(error));
        dialog = std::make_unique<SettingsDialog>(*engine);
        dialog->show();
        // The dialog is made the active window so that setFocus and the key clicks reach it.
        QApplication::setActiveWindow(dialog.get());
    }
    template <class W>
    W* w(const char* name) const {
        // Lookup is by object name. A missing or renamed widget stops the run and names the
        // widget, instead of dereferencing null later.
        W* found = dialog->findChild<W*>(QLatin1String(name));
        if (!found) qFatal("no %s", name);
        return found;
    }
    QLineEdit* edit(const char* name) const { return w<QLineEdit>(name); }
    QCheckBox* check(const char* name) const { return w<QCheckBox>(name); }
    // disk() reads the file anew on each call and memory() returns the engine's record. The tests
    // check both to prove that OK stores everything or nothing.
    QByteArray disk() const { return readAll(root.path(QStringLiteral("Data/Config.dat"))); }
    const ConfigRecord& memory() const { return engine->context().settings.config; }
};

}  // namespace

class TestConfigDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void showsTheStoredRecord();
    void refusedValuesStoreNothing_data();
    void refusedValuesStoreNothing();
    void okStoresEverything_data();
    void okStoresEverything();
    void enterMovesTheFocus();
    void escapeCancels();
};

// The expected values are the ones from storedRecord. Three flags are shown checked, and the four
// start-up flags are checked but hidden and can never take focus.
void TestConfigDialog::showsTheStoredRecord() {
    Setup s;
    QCOMPARE(s.dialog->windowTitle(), QString::fromUtf8("Karvent 프로그램 V2.12 - 환경설정"));
    QCOMPARE(s.dialog->size(), QSize(511, 127));
    QCOMPARE(s.edit("sendPort")->text(), QStringLiteral("10105"));
    QCOMPARE(s.edit("receivePort")->text(), QStringLiteral("10106"));
    QCOMPARE(s.edit("sendDelay")->text(), QStringLiteral("400"));
    for (const char* name : {"userDefinedRecvFiles", "saveSingleTransfer", "answerVirtualAccount"}) {
        QVERIFY2(s.check(name)->isChecked() && s.check(name)->isVisible(), name);
    }
    for (const char* name : {"startAtLaunch", "startAtTime", "endAtTime", "checkGapsAtStart"}) {
        QCheckBox* c = s.check(name);
        QVERIFY2(c->isChecked() && !c->isVisible() && c->focusPolicy() == Qt::NoFocus, name);
    }
    QCOMPARE(s.edit("sendPort")->toolTip(), QString::fromUtf8("이 설정은 프로그램이 다시 시작될 때 반영됩니다"));
    QCOMPARE(s.w<QPushButton>("ok")->text(), QString::fromUtf8("  확 인"));
    QCOMPARE(s.w<QPushButton>("cancel")->text(), QString::fromUtf8("  취 소"));
}

// Each row gives the three texts, the widget that must hold focus after the refused OK, and
// whether a warning box appears. Bad ports only move the focus, while a bad pacing value also
// warns. When both ports are bad, focus goes to the send port first. 65536 is one past the largest
// port.
void TestConfigDialog::refusedValuesStoreNothing_data() {
    QTest::addColumn<QString>("sendPort");
    QTest::addColumn<QString>("recvPort");
    QTest::addColumn<QString>("pacing");
    QTest::addColumn<QString>("focus");
    QTest::addColumn<bool>("warned");
    QTest::newRow("send port 0") << "0" << "10106" << "400" << "sendPort" << false;
    QTest::newRow("send port negative") << "-1" << "10106" << "400" << "sendPort" << false;
    QTest::newRow("send port not a number") << "x10" << "10106" << "400" << "sendPort" << false;
    QTest::newRow("send port empty") << "" << "10106" << "400" << "sendPort" << false;
    QTest::newRow("send port 65536") << "65536" << "10106" << "400" << "sendPort" << false;
    QTest::newRow("recv port 0") << "10105" << "0" << "400" << "receivePort" << false;
    QTest::newRow("recv port 65536") << "10105" << "65536" << "400" << "receivePort" << false;
    QTest::newRow("both ports bad: the send port first") << "0" << "0" << "abc" << "sendPort" << false;
    QTest::newRow("pacing abc") << "20000" << "20001" << "abc" << "sendDelay" << true;
    // 99999999999 is outside the qint32 range that pacingIntervalMs holds.
    QTest::newRow("pacing beyond 32 bits") << "20000" << "20001" << "99999999999" << "sendDelay" << true;
    QTest::newRow("pacing empty") << "20000" << "20001" << "" << "sendDelay" << true;
}

void TestConfigDialog::refusedValuesStoreNothing() {
    QFETCH(QString, sendPort);
    QFETCH(QString, recvPort);
    QFETCH(QString, pacing);
    QFETCH(QString, focus);
    QFETCH(bool, warned);
    Setup s;
    ScriptedPrompts p;
    // These snapshots are taken before any edit. After the refused OK, the file, the record and
    // the pacing value must still equal them.
    const QByteArray diskBefore = s.disk();
    const QByteArray memoryBefore = bytes(s.memory());
    const qint32 pacingBefore = s.engine->context().pacingIntervalMs;

    s.edit("sendPort")->setText(sendPort);
    s.edit("receivePort")->setText(recvPort);
    s.edit("sendDelay")->setText(pacing);
    // A check box is changed too, so a partial store of the flags would also fail the memory
    // comparison.
    s.check("userDefinedRecvFiles")->setChecked(false);
    s.w<QPushButton>("ok")->click();

    QVERIFY(s.dialog->isVisible());
    // A result of 0 with the dialog still visible means the click neither accepted nor closed it.
    QCOMPARE(s.dialog->result(), 0);
    QVERIFY(s.dialog->focusWidget());
    QCOMPARE(s.dialog->focusWidget()->objectName(), focus);
    QCOMPARE(p.warnings.size(), warned ? 1 : 0);
    // The warning must quote the refused text. For the empty row this check holds for any warning.
    if (warned) QVERIFY2(p.warnings[0].contains(pacing), qPrintable(p.warnings[0]));
    QCOMPARE(s.disk(), diskBefore);
    QCOMPARE(bytes(s.memory()), memoryBefore);
    QCOMPARE(s.engine->context().pacingIntervalMs, pacingBefore);
}

// 1 and 65535 are the accepted port edges. The spaces around the ports in the third row show that
// they are trimmed before parsing, and pacing 0 is accepted.
void TestConfigDialog::okStoresEverything_data() {
    QTest::addColumn<QString>("sendPort");
    QTest::addColumn<QString>("recvPort");
    QTest::addColumn<QString>("pacing");
    QTest::addColumn<bool>("kukmin");
    QTest::newRow("unchanged") << "10105" << "10106" << "400" << true;
    QTest::newRow("lowest and highest ports, pacing 1000") << "1" << "65535" << "1000" << false;
    QTest::newRow("pacing 0 is stored as it is") << " 20000" << "20001 " << "0" << true;
}

void TestConfigDialog::okStoresEverything() {
    QFETCH(QString, sendPort);
    QFETCH(QString, recvPort);
    QFETCH(QString, pacing);
    QFETCH(bool, kukmin);
    Setup s;
    ScriptedPrompts p;
    s.edit("sendPort")->setText(sendPort);
    s.edit("receivePort")->setText(recvPort);
    s.edit("sendDelay")->setText(pacing);
    s.check("answerVirtualAccount")->setChecked(kukmin);
    s.w<QPushButton>("ok")->click();

    QCOMPARE(s.dialog->result(), int(QDialog::Accepted));
    QVERIFY(p.warnings.isEmpty());
    // The expectation starts from the same stored record and overrides only the four edited
    // fields. For example, " 20000" trims to 20000, and every reserved byte and hidden flag stays
    // as written.
    ConfigRecord expected = storedRecord();
    expected.setSendPort(sendPort.trimmed().toInt());
    expected.setRecvPort(recvPort.trimmed().toInt());
    expected.setSendDelayTime(pacing.toInt());
    expected.setKukminReturn(kukmin);
    // Hidden flags, the sequence counter and the reserved bytes go back as they came.
    QCOMPARE(s.disk().toHex(), bytes(expected).toHex());
    QCOMPARE(bytes(s.memory()).toHex(), bytes(expected).toHex());
    // OK also updates the engine's live pacing interval, not only the stored record.
    QCOMPARE(s.engine->context().pacingIntervalMs, pacing.toInt());
}

void TestConfigDialog::enterMovesTheFocus() {
    Setup s;
    // The test waits for activation so that key clicks on the focus widget are delivered.
    QVERIFY(QTest::qWaitForWindowActive(s.dialog.get()));
    const QStringList order = {"sendPort", "receivePort", "ok"};
    s.edit("sendPort")->setFocus();
    // The loop starts at 1 because order[0] is where focus was placed by hand. Each Return must
    // move to the next name.
    for (int i = 1; i < order.size(); ++i) {
        QTest::keyClick(s.dialog->focusWidget(), Qt::Key_Return);
        QCOMPARE(focused(), order[i]);
    }
    // This chain starts on a check box and ends back on sendPort. Odd steps press Return and even
    // steps press Enter (step 1 Return, step 2 Enter), so both keys are covered.
    const QStringList rest = {"userDefinedRecvFiles", "sendDelay", "saveSingleTransfer", "answerVirtualAccount", "sendPort"};
    s.check("userDefinedRecvFiles")->setFocus();
    for (int i = 1; i < rest.size(); ++i) {
        QTest::keyClick(s.dialog->focusWidget(), i % 2 ? Qt::Key_Return : Qt::Key_Enter);
        QCOMPARE(focused(), rest[i]);
    }
    // Shift+Enter goes back, around the end.
    QTest::keyClick(s.dialog->focusWidget(), Qt::Key_Return, Qt::ShiftModifier);
    // From sendPort, Shift+Return wraps back to the last widget of the chain.
    QCOMPARE(focused(), QStringLiteral("answerVirtualAccount"));
    // Enter never submitted the dialog from a field or a check box.
    QVERIFY(s.dialog->isVisible());
    // The file still holds exactly the stored record, so no Enter saved anything.
    QCOMPARE(s.disk(), bytes(storedRecord()));

    // On a button Enter presses it.
    s.w<QPushButton>("cancel")->setFocus();
    // Return on the focused cancel button presses it, so the dialog closes as rejected.
    QTest::keyClick(s.dialog->focusWidget(), Qt::Key_Return);
    QVERIFY(!s.dialog->isVisible());
    QCOMPARE(s.dialog->result(), int(QDialog::Rejected));
}

// Escape from inside an edited field rejects the dialog. The edited port and pacing reach neither
// the file nor the engine, which keep 10105 and 400 from storedRecord.
void TestConfigDialog::escapeCancels() {
    Setup s;
    s.edit("sendPort")->setText(QStringLiteral("20000"));
    s.edit("sendDelay")->setText(QStringLiteral("50"));
    QTest::keyClick(s.edit("sendPort"), Qt::Key_Escape);
    QVERIFY(!s.dialog->isVisible());
    QCOMPARE(s.dialog->result(), int(QDialog::Rejected));
    QCOMPARE(s.disk(), bytes(storedRecord()));
    QCOMPARE(s.memory().sendPort(), 10105);
    QCOMPARE(s.engine->context().pacingIntervalMs, 400);
}

QTEST_MAIN(TestConfigDialog)
#include "gui_test_settings_dialog.moc"
