#pragma once
// The status window and the tray icon. It observes the engine's StatusSink and
// holds no state of the relay; the menu actions call the engine or open the settings.
#include "core/status.h"

#include <QMainWindow>
#include <QPointer>

#include <functional>

class QAction;
class QLabel;
class QListWidget;
class QMenu;
class QSystemTrayIcon;
class QTableWidget;

namespace karvent {

class Engine;
class SettingsDialog;

class StatusWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kEventLines = 30;       // showLast keeps the last 30 lines
    static constexpr int kUntrimmedLines = 500;  // bound for lines that do not trim

    explicit StatusWindow(Engine& engine, QWidget* parent = nullptr);
    ~StatusWindow() override;

    // Start-up: asks until the settings are valid. False when the user declines.
    bool askUntilSettingsValid();
    // Once the engine runs: the tray icon with its menu, or, where the desktop has no
    // tray, the window itself.
    void appearOnDesktop();
    bool usesTray() const { return usesTray_; }
    // Whether the desktop has a tray (replaceable, so both cases can be tested anywhere).
    std::function<bool()> trayAvailable;

    void showStatus();     // "상태보기"
    void hideToTray();      // "&닫기"
    void openSettings();    // "환경설정"
    void sendBusinessStart();     // "개시전문"
    void sendBusinessEnd();  // "개시종료"
    void requestQuit();     // "종료"
    // Asks before the program ends; true when it may end.
    bool confirmQuit();
    void offerTrayMenu(bool on);

    QSystemTrayIcon* trayIcon() const { return trayIcon_; }
    QMenu* trayMenu() const { return trayMenu_; }

Q_SIGNALS:
    // The user confirmed the close: the owner stops the engine and ends the process.
    void closeConfirmed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildWindow();
    void buildTray();
    void centre();
    void onField(karvent::StatusField field, const QByteArray& cp949Text);
    void onEventLine(const QByteArray& cp949Line, bool trims);
    void onBankRow(int row, const QByteArray& bank, const QByteArray& state, const QByteArray& moment);
    void onBankRowsReset();

    Engine& engine_;
    bool usesTray_ = false;
    bool asking_ = false;  // the close question is open
    QPointer<SettingsDialog> config_;

    QLabel* heading_ = nullptr;
    QListWidget* eventList_ = nullptr;
    QTableWidget* bankGrid_ = nullptr;
    QLabel* lastSendTime_ = nullptr;
    QLabel* lastSendKind_ = nullptr;
    QLabel* lastSendState_ = nullptr;
    QLabel* lastReceiveTime_ = nullptr;
    QLabel* lastReceiveKind_ = nullptr;
    QLabel* lastReceiveState_ = nullptr;
    QLabel* queuedCount_ = nullptr;
    QLabel* sentToday_ = nullptr;
    QLabel* receivedToday_ = nullptr;
    QLabel* startMoment_ = nullptr;

    QSystemTrayIcon* trayIcon_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    QAction* showStatusItem_ = nullptr;
    QAction* businessStartItem_ = nullptr;
    QAction* businessEndItem_ = nullptr;
    QAction* settingsItem_ = nullptr;
    QAction* quitItem_ = nullptr;
};

// The event list's font: a monospaced face with Korean glyphs (NanumGothicCoding where
// installed), else the system's fixed font.
QFont eventListFont();

}  // namespace karvent
