/*
 * Runs the settings dialog over the engine's loaded ConfigRecord and writes the edits back only
 * after every field passes its check. The constructor seeds each control from the record, lays
 * them out in a fixed 511×127 window and records a focus order. eventFilter walks that order so
 * Enter on a field or check box moves on (Shift+Enter moves back) instead of pressing a button.
 * saveIfValid validates, copies every control into the record, saves it, hands the pacing interval
 * to the running engine and accepts; Cancel rejects and leaves the record untouched.
 */
#include "app/gui/settings_dialog.h"

#include "app/gui/prompts.h"
#include "relay/engine.h"

#include <QCheckBox>
#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace karvent {

namespace {

constexpr int kMaxPort = 65535;
constexpr int kTipMs = 30000;

// A line edit pre-filled with value; eleven characters hold any 32-bit int with its sign, for
// example -2147483648.
QLineEdit* numberField(const QString& name, int value, int width, QWidget* parent) {
    auto* e = new QLineEdit(QString::number(value), parent);
    e->setObjectName(name);
    e->setFixedWidth(width);
    e->setMaxLength(11);
    e->setToolTip(QStringLiteral("이 설정은 프로그램이 다시 시작될 때 반영됩니다"));
    e->setToolTipDuration(kTipMs);
    return e;
}

QCheckBox* checkBox(const QString& name, const QString& caption, bool checked, QWidget* parent) {
    auto* c = new QCheckBox(caption, parent);
    c->setObjectName(name);
    c->setChecked(checked);
    return c;
}

}  // namespace

SettingsDialog::SettingsDialog(Engine& engine, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint),
      engine_(engine) {
    setObjectName(QStringLiteral("fmConfig"));
    setWindowTitle(appTitle() + QStringLiteral(" - 환경설정"));
    setWindowIcon(appIcon());
    setModal(true);

    const ConfigRecord& c = engine_.context().settings.config;
    sendPortField_ = numberField(QStringLiteral("sendPort"), c.sendPort(), 70, this);
    receivePortField_ = numberField(QStringLiteral("receivePort"), c.recvPort(), 70, this);
    okButton_ = new QPushButton(QStringLiteral("  확 인"), this);
    okButton_->setObjectName(QStringLiteral("ok"));
    cancelButton_ = new QPushButton(QStringLiteral("  취 소"), this);
    cancelButton_->setObjectName(QStringLiteral("cancel"));
    userDefinedRecvFilesBox_ = checkBox(QStringLiteral("userDefinedRecvFiles"), QStringLiteral("사용자 정의 수신파일 사용"),
                             c.userDefine(), this);
    userDefinedRecvFilesBox_->setToolTip(QStringLiteral("공통부 필드에 사용자가 수신파일명을 지정하여 사용할 경우 체크하세요"));
    userDefinedRecvFilesBox_->setToolTipDuration(kTipMs);
    sendDelayField_ = numberField(QStringLiteral("sendDelay"), c.sendDelayTime(), 60, this);
    saveSingleTransferBox_ = checkBox(QStringLiteral("saveSingleTransfer"),
                                 QStringLiteral("수신전문을 개별파일로 생성(YER,BOR,IXR,V_RECV,EX_RSR,EX_RGR)"),
                                 c.saveSilgleTran(), this);
    answerVirtualAccountBox_ = checkBox(QStringLiteral("answerVirtualAccount"), QStringLiteral("국민은행 가상계좌 통지 응답을 직접 생성"),
                               c.kukminReturn(), this);

    // Flags no control of this program shows; saving writes back what was loaded.
    startAtLaunchBox_ = checkBox(QStringLiteral("startAtLaunch"), QStringLiteral("프로그램 시작시 업무 개시 전문 전송"),
                               c.startAtStart(), this);
    startAtTimeBox_ = checkBox(QStringLiteral("startAtTime"), QStringLiteral("정해진 시간에 업무 개시 전문 전송"),
                               c.useStartTime(), this);
    endAtTimeBox_ = checkBox(QStringLiteral("endAtTime"), QStringLiteral("정해진 시간에 업무 종료 전문 전송"),
                               c.useCloseTime(), this);
    checkGapsAtStartBox_ = checkBox(QStringLiteral("checkGapsAtStart"), QStringLiteral("업무 개시 완료시 결번 확인"),
                               c.checkAtStart(), this);
    // These boxes stay parented and keep the state they were loaded with, so saveIfValid writes
    // the same four flags back; NoFocus keeps them out of the keyboard chain.
    for (QCheckBox* hidden : {startAtLaunchBox_, startAtTimeBox_, endAtTimeBox_, checkGapsAtStartBox_}) {
        hidden->setFocusPolicy(Qt::NoFocus);
        hidden->hide();
    }

    auto* ports = new QHBoxLayout;
    ports->addWidget(new QLabel(QStringLiteral("CMS 서버포트"), this));
    ports->addWidget(sendPortField_);
    ports->addSpacing(12);
    ports->addWidget(new QLabel(QStringLiteral("시스템 포트"), this));
    ports->addWidget(receivePortField_);
    ports->addStretch();
    ports->addWidget(okButton_);
    ports->addWidget(cancelButton_);

    auto* pacing = new QHBoxLayout;
    pacing->addWidget(userDefinedRecvFilesBox_);
    pacing->addStretch();
    pacing->addWidget(new QLabel(QStringLiteral("건당송신시간"), this));
    pacing->addWidget(sendDelayField_);
    pacing->addWidget(new QLabel(QStringLiteral("(1초=1000)"), this));

    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(10, 8, 10, 8);
    rows->setSpacing(4);
    rows->addLayout(ports);
    rows->addLayout(pacing);
    rows->addWidget(saveSingleTransferBox_);
    rows->addWidget(answerVirtualAccountBox_);
    setFixedSize(511, 127);

    focusOrder_ = {sendPortField_, receivePortField_, okButton_, cancelButton_, userDefinedRecvFilesBox_, sendDelayField_, saveSingleTransferBox_,
                   answerVirtualAccountBox_};
    // Tab chains each neighbour only; the wrap from the last control to the first is done for
    // Enter in eventFilter.
    for (size_t i = 0; i + 1 < focusOrder_.size(); ++i) setTabOrder(focusOrder_[i], focusOrder_[i + 1]);
    // The dialog sees every key press of these controls before the control or the default button
    // acts on it.
    for (QWidget* w : focusOrder_) w->installEventFilter(this);

    // Auto-default lets Enter on a focused button press that button rather than another.
    okButton_->setAutoDefault(true);
    cancelButton_->setAutoDefault(true);
    connect(okButton_, &QPushButton::clicked, this, &SettingsDialog::saveIfValid);
    connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);
    sendPortField_->setFocus();
}

// Surrounding spaces are ignored and only base 10 is read: " 8080 " gives 8080, while "0", "70000"
// or "80a" all give 0, which saveIfValid takes as refusal.
int SettingsDialog::portValue(const QLineEdit* field) {
    bool ok = false;
    const int v = field->text().trimmed().toInt(&ok, 10);
    return ok && v >= 1 && v <= kMaxPort ? v : 0;
}

void SettingsDialog::saveIfValid() {
    // Every field is checked before anything is stored: a refused value leaves the
    // settings as they were, in memory and on disk.
    const int sendPort = portValue(sendPortField_);
    // A bad port is refused without a message: focus goes back to the field with its text selected
    // for retyping.
    if (sendPort == 0) {
        sendPortField_->setFocus();
        sendPortField_->selectAll();
        return;
    }
    const int recvPort = portValue(receivePortField_);
    if (recvPort == 0) {
        receivePortField_->setFocus();
        receivePortField_->selectAll();
        return;
    }
    bool ok = false;
    // Unlike the ports, the pacing value is checked only for parsing as a base-10 integer, and a
    // failure is reported in a warning box.
    const int pacing = sendDelayField_->text().trimmed().toInt(&ok, 10);
    if (!ok) {
        prompts().warn(this, windowTitle(),
                       QStringLiteral("건당송신시간 '%1'은(는) 숫자가 아닙니다.\n밀리초 단위의 정수로 입력하세요 (1초=1000).\n"
                                      "아무 설정도 저장하지 않았습니다.")
                           .arg(sendDelayField_->text()));
        sendDelayField_->setFocus();
        sendDelayField_->selectAll();
        return;
    }

    RelayContext& ctx = engine_.context();
    ConfigRecord& c = ctx.settings.config;
    // From here on every control is copied, the four hidden flags included, so values this dialog
    // does not show keep what was loaded.
    c.setSendPort(sendPort);
    c.setRecvPort(recvPort);
    c.setStartAtStart(startAtLaunchBox_->isChecked());
    c.setUseStartTime(startAtTimeBox_->isChecked());
    c.setUseCloseTime(endAtTimeBox_->isChecked());
    c.setCheckAtStart(checkGapsAtStartBox_->isChecked());
    c.setUserDefine(userDefinedRecvFilesBox_->isChecked());
    c.setSaveSilgleTran(saveSingleTransferBox_->isChecked());
    c.setKukminReturn(answerVirtualAccountBox_->isChecked());
    c.setSendDelayTime(pacing);
    // On a first start the settings folder may not exist yet.
    QDir().mkpath(ctx.paths.dataDir);
    const bool saved = ctx.saveConfig();
    // The engine takes the new interval whether or not the file was written, so the running relay
    // paces with it at once.
    engine_.setPacingInterval(pacing);
    if (!saved) {
        // The values hold for this run and reach the file with its next write.
        prompts().warn(this, windowTitle(),
                       QStringLiteral("설정을 %1 에 저장하지 못했습니다 (ZezOraded.log 참조).\n"
                                      "변경한 값은 지금부터 적용되며 다음 저장 때 기록됩니다.")
                           .arg(ctx.paths.configFile));
    }
    // Accepting ends exec() in the status window's openSettings; it happens after a failed save
    // too, because the in-memory record already holds the new values.
    accept();
}

bool SettingsDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Both the main Return key and the keypad Enter key count.
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        // Enter on a button presses it; on a field or a check box it moves on.
        if (enter && !qobject_cast<QPushButton*>(watched)) {
            const auto it = std::find(focusOrder_.begin(), focusOrder_.end(), watched);
            if (it != focusOrder_.end()) {
                const auto n = static_cast<std::ptrdiff_t>(focusOrder_.size());
                const std::ptrdiff_t i = it - focusOrder_.begin();
                // The modulo wraps both ways: with 8 controls, Enter on index 7 goes to 0, and
                // Shift+Enter on index 0 gives (0 + 8 − 1) % 8 = 7.
                const std::ptrdiff_t next = (key->modifiers() & Qt::ShiftModifier) ? (i + n - 1) % n : (i + 1) % n;
                focusOrder_[static_cast<size_t>(next)]->setFocus(Qt::TabFocusReason);
                // Returning true consumes the key, so neither the control nor the dialog's default
                // button handles it.
                return true;
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}

void SettingsDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Centres on the dialog's own screen, falling back to the primary screen, using the whole
    // screen geometry rather than the free area; with no screen the window stays where the window
    // system placed it.
    if (const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen()) {
        const QRect g = s->geometry();
        move(g.x() + (g.width() - frameGeometry().width()) / 2, g.y() + (g.height() - frameGeometry().height()) / 2);
    }
}

}  // namespace karvent
