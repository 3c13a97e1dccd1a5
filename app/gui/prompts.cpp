/*
 * Builds the application's caption, its icon painted in code, and the default message boxes behind
 * the replaceable prompt functions. The icon is painted once for each of several sizes and kept in
 * a function-local static, so the tray and every window share one QIcon. defaultPrompts fills each
 * Prompts slot with a lambda that runs a QMessageBox with Korean button captions. prompts() holds
 * one process-wide copy built from those defaults, which callers may overwrite and later restore.
 */
#include "app/gui/prompts.h"

#include "relay/engine.h"

#include <QIcon>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>

namespace karvent {

QString appTitle() { return QString::fromUtf8(kAppTitleUtf8); }

namespace {

// A green tile (the colour of the status window's heading) with a yellow "K" between two
// arrows, one out and one in: the relay between the back office and the bank.
QPixmap drawIcon(int size) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x00, 0x80, 0x00));
    p.drawRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), s * 0.18, s * 0.18);

    QFont f(QStringLiteral("DejaVu Sans"));
    f.setBold(true);
    // The letter scales with the tile at 62% of its side but never drops below 8 pixels: at 16 px,
    // 16 × 0.62 rounds to 10.
    f.setPixelSize(qMax(8, qRound(s * 0.62)));
    p.setFont(f);
    p.setPen(QColor(0xff, 0xff, 0x00));
    // The text box is lifted by 4% of the side so the letter sits a little above the geometric
    // centre.
    p.drawText(QRectF(0, -s * 0.04, s, s), Qt::AlignCenter, QStringLiteral("K"));

    // The arrows are drawn only from 22 pixels up; of appIcon's sizes, only 16 is drawn without
    // them.
    if (size >= 22) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xff, 0xff, 0xff));
        // Each arrow is a triangle a wide and 1.2a tall; at 32 px, a is about 4.2 pixels.
        const qreal a = s * 0.13;
        QPainterPath out;  // top right, pointing right
        out.moveTo(s * 0.80, s * 0.12);
        out.lineTo(s * 0.80 + a, s * 0.12 + a * 0.6);
        out.lineTo(s * 0.80, s * 0.12 + a * 1.2);
        p.drawPath(out);
        QPainterPath in;  // bottom left, pointing left
        in.moveTo(s * 0.20, s * 0.76);
        in.lineTo(s * 0.20 - a, s * 0.76 + a * 0.6);
        in.lineTo(s * 0.20, s * 0.76 + a * 1.2);
        p.drawPath(in);
    }
    return pm;
}

}  // namespace

QIcon appIcon() {
    // The lambda runs on the first call only; every later call returns the same icon.
    static const QIcon icon = [] {
        QIcon i;
        for (int size : {16, 22, 24, 32, 48, 64, 128}) i.addPixmap(drawIcon(size));
        return i;
    }();
    return icon;
}

Prompts defaultPrompts() {
    Prompts p;
    p.askYesNo = [](const QString& question, bool yesDefault) {
        QMessageBox box(QMessageBox::Question, appTitle(), question, QMessageBox::Yes | QMessageBox::No);
        // The buttons as a Korean desktop labels them, whatever translations are installed.
        box.button(QMessageBox::Yes)->setText(QStringLiteral("예(&Y)"));
        box.button(QMessageBox::No)->setText(QStringLiteral("아니요(&N)"));
        // yesDefault decides which button Enter presses, while Escape answers No in both cases.
        box.setDefaultButton(yesDefault ? QMessageBox::Yes : QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        box.setWindowModality(Qt::ApplicationModal);
        box.setWindowIcon(appIcon());
        return box.exec() == QMessageBox::Yes;
    };
    p.warn = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
        box.button(QMessageBox::Ok)->setText(QStringLiteral("확인"));
        box.exec();
    };
    p.error = [](const QString& text) {
        QMessageBox box(QMessageBox::Critical, appTitle(), text, QMessageBox::Ok);
        box.button(QMessageBox::Ok)->setText(QStringLiteral("확인"));
        box.setWindowIcon(appIcon());
        box.exec();
    };
    return p;
}

Prompts& prompts() {
    // Built from the defaults on the first call; returning a reference lets single members be
    // swapped in place.
    static Prompts p = defaultPrompts();
    return p;
}

}  // namespace karvent
