#pragma once
// TFrmMain: the status window and the tray icon. It observes the engine's StatusSink and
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
class TfmConfig;

class TFrmMain : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kEventLines = 30;       // showLast keeps the last 30 lines
    static constexpr int kUntrimmedLines = 500;  // bound for lines that do not trim

    explicit TFrmMain(Engine& engine, QWidget* parent = nullptr);
    ~TFrmMain() override;

    // Start-up: asks until the settings are valid. False when the user declines.
    bool SettingsLoop();
    // Once the engine runs: the tray icon with its menu, or, where the desktop has no
    // tray, the window itself.
    void ShowPresence();
    bool usesTray() const { return usesTray_; }
    // Whether the desktop has a tray (replaceable, so both cases can be tested anywhere).
    std::function<bool()> trayAvailable;

    void MnuStateClick();     // "상태보기"
    void BitBtn1Click();      // "&닫기"
    void MnuConfigClick();    // "환경설정"
    void MnuStartClick();     // "개시전문"
    void MnuEndStartClick();  // "개시종료"
    void MnuCloseClick();     // "종료"
    // Asks before the program ends; true when it may end.
    bool FormCloseQuery();
    void SetTrayMenu(bool on);

    QSystemTrayIcon* trayIcon() const { return TrayIcon; }
    QMenu* popupMenu() const { return PopupMenu; }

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
    QPointer<TfmConfig> config_;

    QLabel* heading_ = nullptr;
    QListWidget* TextListBox1 = nullptr;
    QTableWidget* grd_bankStat = nullptr;
    QLabel* PlSendTime = nullptr;
    QLabel* PlSendA = nullptr;
    QLabel* PlSendS = nullptr;
    QLabel* PlRecvTime = nullptr;
    QLabel* PlRecvA = nullptr;
    QLabel* PlRecvS = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* lb_totCnt = nullptr;
    QLabel* lb_rcvCnt = nullptr;
    QLabel* startMoment_ = nullptr;

    QSystemTrayIcon* TrayIcon = nullptr;
    QMenu* PopupMenu = nullptr;
    QAction* MnuState = nullptr;
    QAction* MnuStart = nullptr;
    QAction* MnuEndStart = nullptr;
    QAction* MnuConfig = nullptr;
    QAction* MnuClose = nullptr;
};

// The event list's font: a monospaced face with Korean glyphs (NanumGothicCoding where
// installed), else the system's fixed font.
QFont eventListFont();

}  // namespace karvent
