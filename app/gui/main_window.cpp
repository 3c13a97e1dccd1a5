/*
 * Builds the relay's status window TFrmMain with its tray icon and shows what the Engine reports.
 * The constructor lays out the event list, the bank grid and the panel of last send and receive,
 * builds the tray menu, then connects the StatusSink signals, whose CP949 texts are decoded into
 * those widgets. A confirmed close emits closeConfirmed and leaves the shutting down to whoever is
 * connected; the close button instead hides the window into the tray, or minimises it where there
 * is no tray. SettingsLoop reopens the settings dialog until the engine's settings are valid or
 * the user declines, and ShowPresence shows the tray icon, or the window when there is no tray.
 */
#include "app/gui/main_window.h"

#include "app/gui/config_dialog.h"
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

// Sizes in pixels; the width is fixed and only the height can change, down to kMinHeight.
constexpr int kWidth = 520;
constexpr int kStartHeight = 677;
constexpr int kMinHeight = 600;
constexpr int kHeadingHeight = 23;
constexpr int kGridHeight = 86;
// Shared by the grid's header and its data rows.
constexpr int kGridRowHeight = 18;
constexpr int kHistoryHeight = 200;
constexpr int kStatusPanelWidth = 180;

QLabel* valueField(const QString& name, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    // Plain text, so status texts are never taken as rich-text markup.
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

QLabel* counterField(const QString& name, QWidget* parent) {
    QLabel* l = valueField(name, parent);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    l->setMinimumWidth(52);
    return l;
}

}  // namespace

// The first installed family in the list wins; without any of them the system fixed-width font is
// used, keeping the monospace hint either way.
QFont eventListFont() {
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

TFrmMain::TFrmMain(Engine& engine, QWidget* parent)
    : QMainWindow(parent), trayAvailable(&QSystemTrayIcon::isSystemTrayAvailable), engine_(engine) {
    setObjectName(QStringLiteral("FrmMain"));
    setWindowTitle(appTitle() + QStringLiteral(" - 상태보기"));
    setWindowIcon(appIcon());
    buildWindow();
    buildTray();

    // Connected only after buildWindow and buildTray, so no signal reaches a widget that does not
    // exist yet.
    StatusSink& s = engine_.status();
    connect(&s, &StatusSink::fieldChanged, this, &TFrmMain::onField);
    connect(&s, &StatusSink::eventLine, this, &TFrmMain::onEventLine);
    connect(&s, &StatusSink::bankRowSet, this, &TFrmMain::onBankRow);
    connect(&s, &StatusSink::bankRowsReset, this, &TFrmMain::onBankRowsReset);
}

TFrmMain::~TFrmMain() {
    // Hidden on destruction so no icon of a closed window stays in the tray.
    if (TrayIcon) TrayIcon->hide();
}

void TFrmMain::buildWindow() {
    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    heading_ = new QLabel(QStringLiteral("프로그램 진행 상태 보기"), central);
    heading_->setObjectName(QStringLiteral("Panel1"));
    heading_->setAlignment(Qt::AlignCenter);
    heading_->setFixedHeight(kHeadingHeight);
    // Without it the green background set in the palette is not painted.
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

    TextListBox1 = new QListWidget(central);
    TextListBox1->setObjectName(QStringLiteral("TextListBox1"));
    TextListBox1->setFont(eventListFont());
    TextListBox1->setUniformItemSizes(true);
    TextListBox1->setSelectionMode(QAbstractItemView::SingleSelection);
    TextListBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Stretch 1: the list takes all height beyond the fixed parts, so resizing the window changes
    // only the list.
    column->addWidget(TextListBox1, 1);

    grd_bankStat = new QTableWidget(0, 3, central);
    grd_bankStat->setObjectName(QStringLiteral("grd_bankStat"));
    grd_bankStat->setHorizontalHeaderLabels(
        {QStringLiteral("   은행   "), QStringLiteral(" 개시여부 "), QStringLiteral("         전송시간")});
    grd_bankStat->setFixedHeight(kGridHeight);
    grd_bankStat->verticalHeader()->hide();
    grd_bankStat->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grd_bankStat->verticalHeader()->setDefaultSectionSize(kGridRowHeight);
    QHeaderView* h = grd_bankStat->horizontalHeader();
    h->setFixedHeight(kGridRowHeight);
    h->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    h->setSectionResizeMode(QHeaderView::Fixed);
    h->setHighlightSections(false);
    const int widths[] = {100, 136, 253};
    // The three widths add up to 489 pixels, inside the fixed 520-pixel window.
    for (int i = 0; i < 3; ++i) grd_bankStat->setColumnWidth(i, widths[i]);
    grd_bankStat->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grd_bankStat->setSelectionMode(QAbstractItemView::NoSelection);
    grd_bankStat->setFocusPolicy(Qt::NoFocus);
    column->addWidget(grd_bankStat);

    auto* history = new QFrame(central);
    history->setObjectName(QStringLiteral("Panel2"));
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
    // Each row fills the member whose address it holds, so all six value labels exist once the
    // loop ends.
    const Row rows[] = {
        {"최근 송신 시각", "PlSendTime", &PlSendTime}, {"최근 송신 내역", "PlSendA", &PlSendA},
        {"최근 송신 상태", "PlSendS", &PlSendS},       {"최근 수신 시각", "PlRecvTime", &PlRecvTime},
        {"최근 수신 내역", "PlRecvA", &PlRecvA},       {"최근 수신 상태", "PlRecvS", &PlRecvS},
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
    Label3 = counterField(QStringLiteral("Label3"), history);
    lb_totCnt = counterField(QStringLiteral("lb_totCnt"), history);
    lb_rcvCnt = counterField(QStringLiteral("lb_rcvCnt"), history);
    const std::pair<const char*, QLabel*> counts[] = {
        {"송신대기건수:", Label3}, {"전체송신건수:", lb_totCnt}, {"현재수신건수:", lb_rcvCnt}};
    for (const auto& [caption, field] : counts) {
        counters->addWidget(new QLabel(QString::fromUtf8(caption), history));
        counters->addWidget(field);
        counters->addSpacing(4);
    }
    counters->addStretch();
    auto* close = new QPushButton(QStringLiteral("&닫기"), history);
    close->setObjectName(QStringLiteral("BitBtn1"));
    connect(close, &QPushButton::clicked, this, &TFrmMain::BitBtn1Click);
    counters->addWidget(close);
    // The counters and the close button take the row after the six, spanning both columns.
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

    setFixedWidth(kWidth);
    setMinimumHeight(kMinHeight);
    resize(kWidth, kStartHeight);
}

void TFrmMain::buildTray() {
    PopupMenu = new QMenu(this);
    PopupMenu->setObjectName(QStringLiteral("PopupMenu"));
    auto item = [this](const char* name, const char* caption, void (TFrmMain::*handler)(), bool enabled) {
        QAction* a = PopupMenu->addAction(QString::fromUtf8(caption));
        a->setObjectName(QString::fromLatin1(name));
        a->setEnabled(enabled);
        connect(a, &QAction::triggered, this, handler);
        return a;
    };
    MnuState = item("MnuState", "상태보기", &TFrmMain::MnuStateClick, true);
    // Business start and end normally come from the back office's KE and JE request
    // files; these two items are created disabled and nothing enables them.
    MnuStart = item("MnuStart", "개시전문", &TFrmMain::MnuStartClick, false);
    MnuEndStart = item("MnuEndStart", "개시종료", &TFrmMain::MnuEndStartClick, false);
    MnuConfig = item("MnuConfig", "환경설정", &TFrmMain::MnuConfigClick, true);
    MnuClose = item("MnuClose", "종료", &TFrmMain::MnuCloseClick, true);

    TrayIcon = new QSystemTrayIcon(appIcon(), this);
    TrayIcon->setObjectName(QStringLiteral("TrayIcon"));
    // Only a double-click while the window is hidden brings it back; on a visible window it does
    // nothing.
    connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::DoubleClick && !isVisible()) MnuStateClick();
    });
}

bool TFrmMain::SettingsLoop() {
    // Returns true at once when the settings are already valid; otherwise asks again after each
    // dialog, and returns false as soon as the user says no.
    while (!engine_.settingsValid()) {
        if (!AskYesNo(QStringLiteral("환경 설정 과정을 진행하시겠습니까?"), true)) return false;
        MnuConfigClick();
    }
    return true;
}

void TFrmMain::ShowPresence() {
    // Remembered, so BitBtn1Click hides the window only when it started with a tray and the tray
    // is still there.
    usesTray_ = trayAvailable();
    TrayIcon->setToolTip(windowTitle());
    SetTrayMenu(true);
    if (usesTray_) {
        TrayIcon->show();
    } else {
        // Without a tray there would be nothing on the screen to reach the relay by.
        MnuStateClick();
    }
}

// The menu is detached while the window is shown and attached again when it hides into the tray.
void TFrmMain::SetTrayMenu(bool on) { TrayIcon->setContextMenu(on ? PopupMenu : nullptr); }

void TFrmMain::centre() {
    // Falls back to the primary screen; with no screen at all the window stays where it is.
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!s) return;
    // Centred on the free part of the screen; on a screen too small for the window its
    // title bar stays reachable at the top rather than going off the edge.
    const QRect g = s->availableGeometry();
    const QRect frame = frameGeometry();
    // Example: a free area of 1920x1040 at (0,0) and a 520x700 frame put the window at (700, 170);
    // a 600-pixel-high area gives y 0 instead of -50.
    move(g.x() + qMax(0, (g.width() - frame.width()) / 2), g.y() + qMax(0, (g.height() - frame.height()) / 2));
}

void TFrmMain::MnuStateClick() {
    SetTrayMenu(false);
    if (isMinimized()) showNormal();
    // Centred only when coming back from hidden, so a window already shown keeps where the user
    // moved it.
    if (!isVisible()) centre();
    show();
    raise();
    activateWindow();
}

void TFrmMain::BitBtn1Click() {
    if (usesTray_ && trayAvailable()) {
        SetTrayMenu(true);
        hide();
    } else {
        // No tray to come back from: the window goes to the taskbar (or stays where no
        // window manager minimises), never out of reach.
        showMinimized();
    }
}

void TFrmMain::MnuConfigClick() {
    // While the modal dialog runs, a further request raises it instead of opening a second one.
    if (config_) {
        config_->raise();
        config_->activateWindow();
        return;
    }
    TfmConfig dialog(engine_);
    config_ = &dialog;
    // exec runs a nested event loop until the dialog closes, so status updates keep arriving
    // meanwhile.
    dialog.exec();
}

void TFrmMain::MnuStartClick() { SendBusinessControl(engine_.context(), BusinessKind::Start); }

void TFrmMain::MnuEndStartClick() { SendBusinessControl(engine_.context(), BusinessKind::End); }

void TFrmMain::MnuCloseClick() {
    if (FormCloseQuery()) Q_EMIT closeConfirmed();
}

bool TFrmMain::FormCloseQuery() {
    // A close asked while the question is already up, such as the window's close during the
    // tray's, answers no at once instead of stacking a second question.
    if (asking_) return false;
    asking_ = true;
    const bool yes = AskYesNo(QStringLiteral("프로그램을 종료하시겠습니까?"), false);
    asking_ = false;
    return yes;
}

void TFrmMain::closeEvent(QCloseEvent* event) {
    // The window's close command ends the program, after the question; hiding is "&닫기".
    if (!FormCloseQuery()) {
        event->ignore();
        return;
    }
    // Accepted only after a yes; an ignored event leaves the window as it was.
    event->accept();
    Q_EMIT closeConfirmed();
}

void TFrmMain::onField(StatusField field, const QByteArray& cp949Text) {
    const QString text = fromCp949(cp949Text);
    switch (field) {
    case StatusField::Caption:
        // The caption goes to both the window title and the tray tooltip, so they always match.
        setWindowTitle(text);
        TrayIcon->setToolTip(text);
        break;
    case StatusField::StartMoment: startMoment_->setText(text); break;
    case StatusField::LastSendTime: PlSendTime->setText(text); break;
    case StatusField::LastSendKind: PlSendA->setText(text); break;
    case StatusField::LastSendState: PlSendS->setText(text); break;
    case StatusField::LastReceiveTime: PlRecvTime->setText(text); break;
    case StatusField::LastReceiveKind: PlRecvA->setText(text); break;
    case StatusField::LastReceiveState: PlRecvS->setText(text); break;
    case StatusField::QueuedCount: Label3->setText(text); break;
    case StatusField::SentToday: lb_totCnt->setText(text); break;
    case StatusField::ReceivedToday: lb_rcvCnt->setText(text); break;
    }
}

void TFrmMain::onEventLine(const QByteArray& cp949Line, bool trims) {
    TextListBox1->addItem(fromCp949(cp949Line));
    // Lines that do not trim (start, socket errors) may run past 30 until the next send
    // or receive; a long outage with nothing else must not grow the list without end.
    const int keep = trims ? kEventLines : kUntrimmedLines;
    while (TextListBox1->count() > keep) delete TextListBox1->takeItem(0);
    TextListBox1->setCurrentRow(TextListBox1->count() - 1);
    TextListBox1->scrollToBottom();
}

void TFrmMain::onBankRow(int row, const QByteArray& bank, const QByteArray& state, const QByteArray& moment) {
    // row counts from 1 (the titles are row 0); the grid holds exactly that many data
    // rows, so a result after a reset shrinks it to its first row again.
    row = qMax(row, 1);
    grd_bankStat->setRowCount(row);
    const QByteArray* texts[] = {&bank, &state, &moment};
    for (int col = 0; col < 3; ++col) {
        auto* item = new QTableWidgetItem(fromCp949(*texts[col]));
        // The first column gets the button colour of the palette.
        if (col == 0) item->setBackground(palette().button());  // the fixed column
        grd_bankStat->setItem(row - 1, col, item);
    }
    grd_bankStat->scrollToBottom();
}

// Empties the grid; the next onBankRow sizes it again from its row number.
void TFrmMain::onBankRowsReset() { grd_bankStat->setRowCount(0); }

}  // namespace karvent
