/*
 * Shows the relay as a view of the engine: the constructor builds the widgets and the tray menu,
 * then connects the engine's StatusSink signals, so every field, event line and bank row arrives
 * as CP949 bytes and is decoded for display. At start-up askUntilSettingsValid repeats until the
 * engine accepts its settings, and appearOnDesktop then shows the tray icon or, with no tray, the
 * window. The tray's context menu is offered only while the window is hidden: showStatus withdraws
 * it and hideToTray gives it back. Quitting from the menu or the close box passes through one
 * shared question, and a Yes emits closeConfirmed.
 */
#include "app/gui/status_window.h"

#include "app/gui/settings_dialog.h"
#include "app/gui/prompts.h"
#include "relay/business.h"
#include "relay/engine.h"
#include "platform/codec.h"

#include <QAction>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QVBoxLayout>

namespace karvent {

namespace {

constexpr int kWidth = 520;
constexpr int kStartHeight = 677;
constexpr int kMinHeight = 600;
constexpr int kHeadingHeight = 23;
constexpr int kGridHeight = 86;
constexpr int kGridRowHeight = 18;
constexpr int kHistoryHeight = 200;
constexpr int kStatusPanelWidth = 180;

// A read-only value panel with a sunken frame and bold blue text; PlainText keeps the decoded
// relay text from being read as rich text.
QLabel* valueField(const QString& name, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    l->setTextFormat(Qt::PlainText);
    l->setMinimumHeight(20);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, QColor(0x00, 0x00, 0xff));
    l->setPalette(p);
    return l;
}

// Counters are right-aligned numbers with room for a few digits.
QLabel* counterField(const QString& name, QWidget* parent) {
    QLabel* l = valueField(name, parent);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    l->setMinimumWidth(52);
    return l;
}

}  // namespace

QFont eventListFont() {
    // The first installed family in this order wins; with none of them installed the system's
    // fixed-width font is used.
    for (const char* family : {"NanumGothicCoding", "D2Coding", "Noto Sans Mono CJK KR"}) {
        const QString name = QString::fromLatin1(family);
        if (QFontDatabase::hasFamily(name)) {
            QFont f(name);
            f.setStyleHint(QFont::Monospace);
            return f;
        }
    }
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setStyleHint(QFont::Monospace);
    return f;
}

StatusWindow::StatusWindow(Engine& engine, QWidget* parent)
    : QMainWindow(parent), trayAvailable(&QSystemTrayIcon::isSystemTrayAvailable), engine_(engine) {
    setObjectName(QStringLiteral("FrmMain"));
    setWindowTitle(appTitle() + QStringLiteral(" - 상태보기"));
    setWindowIcon(appIcon());
    buildWindow();
    buildTray();

    StatusSink& s = engine_.status();
    // The window only reacts to these signals and keeps no relay data of its own.
    connect(&s, &StatusSink::fieldChanged, this, &StatusWindow::onField);
    connect(&s, &StatusSink::eventLine, this, &StatusWindow::onEventLine);
    connect(&s, &StatusSink::bankRowSet, this, &StatusWindow::onBankRow);
    connect(&s, &StatusSink::bankRowsReset, this, &StatusWindow::onBankRowsReset);
}

StatusWindow::~StatusWindow() {
    // Hiding the icon here takes it out of the tray as the window is destroyed.
    if (trayIcon_) trayIcon_->hide();
}

void StatusWindow::buildWindow() {
    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    heading_ = new QLabel(QStringLiteral("프로그램 진행 상태 보기"), central);
    heading_->setObjectName(QStringLiteral("heading"));
    heading_->setAlignment(Qt::AlignCenter);
    heading_->setFixedHeight(kHeadingHeight);
    heading_->setAutoFillBackground(true);
    {
        QPalette p = heading_->palette();
        p.setColor(QPalette::Window, QColor(0x00, 0x80, 0x00));
        p.setColor(QPalette::WindowText, QColor(0xff, 0xff, 0x00));
        heading_->setPalette(p);
        QFont f = heading_->font();
        f.setBold(true);
        heading_->setFont(f);
    }
    column->addWidget(heading_);

    eventList_ = new QListWidget(central);
    eventList_->setObjectName(QStringLiteral("eventList"));
    eventList_->setFont(eventListFont());
    // Every line uses the same font and height, so the list need not measure each item.
    eventList_->setUniformItemSizes(true);
    eventList_->setSelectionMode(QAbstractItemView::SingleSelection);
    eventList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Stretch factor 1 gives the event list all the height left over by the fixed heading, grid
    // and history panel, so resizing the window changes only the list.
    column->addWidget(eventList_, 1);

    // The grid starts with no data rows; onBankRow sets how many it has.
    bankGrid_ = new QTableWidget(0, 3, central);
    bankGrid_->setObjectName(QStringLiteral("bankGrid"));
    bankGrid_->setHorizontalHeaderLabels(
        {QStringLiteral("   은행   "), QStringLiteral(" 개시여부 "), QStringLiteral("         전송시간")});
    bankGrid_->setFixedHeight(kGridHeight);
    bankGrid_->verticalHeader()->hide();
    bankGrid_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    bankGrid_->verticalHeader()->setDefaultSectionSize(kGridRowHeight);
    QHeaderView* h = bankGrid_->horizontalHeader();
    h->setFixedHeight(kGridRowHeight);
    h->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    h->setSectionResizeMode(QHeaderView::Fixed);
    h->setHighlightSections(false);
    // The columns add up to 100 + 136 + 253 = 489 pixels, within the 520-pixel window.
    const int widths[] = {100, 136, 253};
    for (int i = 0; i < 3; ++i) bankGrid_->setColumnWidth(i, widths[i]);
    bankGrid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    bankGrid_->setSelectionMode(QAbstractItemView::NoSelection);
    bankGrid_->setFocusPolicy(Qt::NoFocus);
    column->addWidget(bankGrid_);

    auto* history = new QFrame(central);
    history->setObjectName(QStringLiteral("history"));
    history->setFrameStyle(QFrame::Panel | QFrame::Raised);
    history->setFixedHeight(kHistoryHeight);
    auto* grid = new QGridLayout(history);
    grid->setContentsMargins(8, 6, 8, 6);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(3);
    struct Row {
        const char* caption;
        const char* name;
        QLabel** field;
    };
    // Each entry pairs a caption with the member it fills, so the loop builds the six history rows
    // at grid rows 0 to 5.
    const Row rows[] = {
        {"최근 송신 시각", "lastSendTime", &lastSendTime_}, {"최근 송신 내역", "lastSendKind", &lastSendKind_},
        {"최근 송신 상태", "lastSendState", &lastSendState_},       {"최근 수신 시각", "lastReceiveTime", &lastReceiveTime_},
        {"최근 수신 내역", "lastReceiveKind", &lastReceiveKind_},       {"최근 수신 상태", "lastReceiveState", &lastReceiveState_},
    };
    int r = 0;
    for (const Row& row : rows) {
        grid->addWidget(new QLabel(QString::fromUtf8(row.caption), history), r, 0);
        *row.field = valueField(QString::fromLatin1(row.name), history);
        grid->addWidget(*row.field, r, 1);
        ++r;
    }
    grid->setColumnStretch(1, 1);

    auto* counters = new QHBoxLayout;
    counters->setSpacing(4);
    queuedCount_ = counterField(QStringLiteral("queuedCount"), history);
    sentToday_ = counterField(QStringLiteral("sentToday"), history);
    receivedToday_ = counterField(QStringLiteral("receivedToday"), history);
    const std::pair<const char*, QLabel*> counts[] = {
        {"송신대기건수:", queuedCount_}, {"전체송신건수:", sentToday_}, {"현재수신건수:", receivedToday_}};
    for (const auto& [caption, field] : counts) {
        counters->addWidget(new QLabel(QString::fromUtf8(caption), history));
        counters->addWidget(field);
        counters->addSpacing(4);
    }
    counters->addStretch();
    auto* close = new QPushButton(QStringLiteral("&닫기"), history);
    close->setObjectName(QStringLiteral("hideButton"));
    // This button only hides the window; the title bar's close button goes through closeEvent and
    // the quit question.
    connect(close, &QPushButton::clicked, this, &StatusWindow::hideToTray);
    counters->addWidget(close);
    // The counters and the close button take grid row 6, spanning both columns.
    grid->addLayout(counters, r, 0, 1, 2);
    column->addWidget(history);
    setCentralWidget(central);

    auto* first = new QLabel(QStringLiteral("Karvent Service Program"), this);
    first->setFixedWidth(kStatusPanelWidth);
    first->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    startMoment_ = new QLabel(this);
    startMoment_->setObjectName(QStringLiteral("StartMoment"));
    startMoment_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    statusBar()->addWidget(first);
    statusBar()->addWidget(startMoment_, 1);

    // The width is fixed and the height has only a minimum, so the window resizes vertically only.
    setFixedWidth(kWidth);
    setMinimumHeight(kMinHeight);
    resize(kWidth, kStartHeight);
}

void StatusWindow::buildTray() {
    trayMenu_ = new QMenu(this);
    trayMenu_->setObjectName(QStringLiteral("trayMenu"));
    // Adds one menu action with an object name, an enabled state and the handler its trigger
    // calls.
    auto item = [this](const char* name, const char* caption, void (StatusWindow::*handler)(), bool enabled) {
        QAction* a = trayMenu_->addAction(QString::fromUtf8(caption));
        a->setObjectName(QString::fromLatin1(name));
        a->setEnabled(enabled);
        connect(a, &QAction::triggered, this, handler);
        return a;
    };
    showStatusItem_ = item("showStatus", "상태보기", &StatusWindow::showStatus, true);
    // Business start and end normally come from the back office's KE and JE request
    // files; these two items are created disabled and nothing enables them.
    businessStartItem_ = item("businessStart", "개시전문", &StatusWindow::sendBusinessStart, false);
    businessEndItem_ = item("businessEnd", "개시종료", &StatusWindow::sendBusinessEnd, false);
    settingsItem_ = item("settings", "환경설정", &StatusWindow::openSettings, true);
    quitItem_ = item("quit", "종료", &StatusWindow::requestQuit, true);

    trayIcon_ = new QSystemTrayIcon(appIcon(), this);
    trayIcon_->setObjectName(QStringLiteral("trayIcon"));
    // Only a double-click while the window is hidden brings it up; any other activation does
    // nothing here.
    connect(trayIcon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::DoubleClick && !isVisible()) showStatus();
    });
}

bool StatusWindow::askUntilSettingsValid() {
    // Each Yes opens the dialog and checks again; a No, including one after a cancelled dialog,
    // ends with false.
    while (!engine_.settingsValid()) {
        if (!askYesNo(QStringLiteral("환경 설정 과정을 진행하시겠습니까?"), true)) return false;
        openSettings();
    }
    return true;
}

void StatusWindow::appearOnDesktop() {
    // The tray check is stored once here; hideToTray asks again, so a tray that disappears later
    // still leaves the window reachable.
    usesTray_ = trayAvailable();
    trayIcon_->setToolTip(windowTitle());
    offerTrayMenu(true);
    if (usesTray_) {
        trayIcon_->show();
    } else {
        // Without a tray there would be nothing on the screen to reach the relay by.
        showStatus();
    }
}

// Passing nullptr detaches the menu, so right-clicking the icon shows nothing while the window is
// open.
void StatusWindow::offerTrayMenu(bool on) { trayIcon_->setContextMenu(on ? trayMenu_ : nullptr); }

void StatusWindow::centre() {
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!s) return;
    // Centred on the free part of the screen; on a screen too small for the window its
    // title bar stays reachable at the top rather than going off the edge.
    const QRect g = s->availableGeometry();
    const QRect frame = frameGeometry();
    // With a 1920×1040 free area and a 530×707 frame, x = 1920 − 530 = 1390, halved to 695; if the
    // frame were taller than the area, qMax would keep y at the area's top.
    move(g.x() + qMax(0, (g.width() - frame.width()) / 2), g.y() + qMax(0, (g.height() - frame.height()) / 2));
}

void StatusWindow::showStatus() {
    offerTrayMenu(false);
    // A minimised window is restored first; centring happens only when the window was hidden, so a
    // window the user moved keeps its place.
    if (isMinimized()) showNormal();
    if (!isVisible()) centre();
    show();
    raise();
    activateWindow();
}

void StatusWindow::hideToTray() {
    if (usesTray_ && trayAvailable()) {
        offerTrayMenu(true);
        hide();
    } else {
        // No tray to come back from: the window goes to the taskbar (or stays where no
        // window manager minimises), never out of reach.
        showMinimized();
    }
}

void StatusWindow::openSettings() {
    // The QPointer becomes null when the dialog on the stack is destroyed, so a second request
    // while the dialog is open only brings that dialog forward.
    if (config_) {
        config_->raise();
        config_->activateWindow();
        return;
    }
    // exec blocks here in a nested event loop until OK or Cancel, and config_ points at the dialog
    // only for that time.
    SettingsDialog dialog(engine_);
    config_ = &dialog;
    dialog.exec();
}

void StatusWindow::sendBusinessStart() { sendBusinessControl(engine_.context(), BusinessKind::Start); }

void StatusWindow::sendBusinessEnd() { sendBusinessControl(engine_.context(), BusinessKind::End); }

void StatusWindow::requestQuit() {
    if (confirmQuit()) Q_EMIT closeConfirmed();
}

bool StatusWindow::confirmQuit() {
    // A second request while the question is open, for example from the menu and the close box
    // together, gets false and does nothing.
    if (asking_) return false;
    asking_ = true;
    const bool yes = askYesNo(QStringLiteral("프로그램을 종료하시겠습니까?"), false);
    asking_ = false;
    return yes;
}

void StatusWindow::closeEvent(QCloseEvent* event) {
    // The window's close command ends the program, after the question; hiding is "&닫기".
    if (!confirmQuit()) {
        // Ignoring the event keeps the window open and the program running.
        event->ignore();
        return;
    }
    event->accept();
    // The window is accepted for closing; stopping the engine and the process is left to whoever
    // receives closeConfirmed.
    Q_EMIT closeConfirmed();
}

void StatusWindow::onField(StatusField field, const QByteArray& cp949Text) {
    // Every field arrives as CP949 bytes and is decoded here, once, for whichever widget shows it.
    const QString text = fromCp949(cp949Text);
    switch (field) {
    case StatusField::Caption:
        setWindowTitle(text);
        // The caption also becomes the tray tooltip, so both always read alike.
        trayIcon_->setToolTip(text);
        break;
    case StatusField::StartMoment: startMoment_->setText(text); break;
    case StatusField::LastSendTime: lastSendTime_->setText(text); break;
    case StatusField::LastSendKind: lastSendKind_->setText(text); break;
    case StatusField::LastSendState: lastSendState_->setText(text); break;
    case StatusField::LastReceiveTime: lastReceiveTime_->setText(text); break;
    case StatusField::LastReceiveKind: lastReceiveKind_->setText(text); break;
    case StatusField::LastReceiveState: lastReceiveState_->setText(text); break;
    case StatusField::QueuedCount: queuedCount_->setText(text); break;
    case StatusField::SentToday: sentToday_->setText(text); break;
    case StatusField::ReceivedToday: receivedToday_->setText(text); break;
    }
}

void StatusWindow::onEventLine(const QByteArray& cp949Line, bool trims) {
    eventList_->addItem(fromCp949(cp949Line));
    // Lines that do not trim (start, socket errors) may run past 30 until the next send
    // or receive; a long outage with nothing else must not grow the list without end.
    const int keep = trims ? kEventLines : kUntrimmedLines;
    while (eventList_->count() > keep) delete eventList_->takeItem(0);
    // The newest line is selected and scrolled into view.
    eventList_->setCurrentRow(eventList_->count() - 1);
    eventList_->scrollToBottom();
}

void StatusWindow::onBankRow(int row, const QByteArray& bank, const QByteArray& state, const QByteArray& moment) {
    // row counts from 1 (the titles are row 0); the grid holds exactly that many data
    // rows, so a result after a reset shrinks it to its first row again.
    row = qMax(row, 1);
    bankGrid_->setRowCount(row);
    const QByteArray* texts[] = {&bank, &state, &moment};
    for (int col = 0; col < 3; ++col) {
        auto* item = new QTableWidgetItem(fromCp949(*texts[col]));
        // The first column is painted in the button colour, marking it as the fixed column.
        if (col == 0) item->setBackground(palette().button());  // the fixed column
        bankGrid_->setItem(row - 1, col, item);
    }
    bankGrid_->scrollToBottom();
}

// Removes every data row; the column titles stay.
void StatusWindow::onBankRowsReset() { bankGrid_->setRowCount(0); }

}  // namespace karvent
