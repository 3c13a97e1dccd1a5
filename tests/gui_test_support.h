#pragma once
// Widget tests: answers for the question boxes, and a way to work a modal dialog from
// inside its own event loop.
#include "app/gui/prompts.h"
#include "core/status.h"
#include "message/catalogue.h"

#include <QApplication>
#include <QList>
#include <QPointer>
#include <QTimer>

#include <functional>

namespace karvent::test {

// What the outbound road reports after a message written to the bank (send) and the
// inbound road after a complete message received: the last-event texts, then
// showLast.
inline void reportEvent(StatusSink& s, bool send, const QByteArray& code, int seq, const QByteArray& status) {
    LastEvents& c = s.lastEvents;
    (send ? c.sendKind : c.receiveKind) = messageTypeName(code);
    (send ? c.sendSeqNo : c.receiveSeqNo) = QByteArray::number(seq).rightJustified(6, '0');
    (send ? c.sendState : c.receiveState) = status;
    s.showLast(send ? Direction::Sent : Direction::Received);
}

// Replaces the question and message boxes while it lives; every question and warning is
// recorded, questions are answered from `answers` (No once they run out).
struct ScriptedPrompts {
    struct Question {
        QString text;
        bool yesDefault;
    };
    QList<Question> questions;
    QList<bool> answers;
    QStringList warnings;
    QStringList errors;

    ScriptedPrompts() {
        Prompts& p = prompts();
        p.askYesNo = [this](const QString& q, bool yesDefault) {
            questions.append({q, yesDefault});
            return answers.isEmpty() ? false : answers.takeFirst();
        };
        p.warn = [this](QWidget*, const QString&, const QString& text) { warnings.append(text); };
        p.error = [this](const QString& text) { errors.append(text); };
    }
    ~ScriptedPrompts() { prompts() = defaultPrompts(); }
    ScriptedPrompts(const ScriptedPrompts&) = delete;
    ScriptedPrompts& operator=(const ScriptedPrompts&) = delete;
};

// Calls `work` on every modal dialog of type D that opens while it lives (polled from the
// dialog's own event loop).
template <class D>
class OnModal {
public:
    explicit OnModal(std::function<void(D*)> work) : work_(std::move(work)) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* d = qobject_cast<D*>(QApplication::activeModalWidget());
            if (d && d != last_) {
                last_ = d;
                ++count;
                work_(d);
            }
        });
        timer_.start();
    }
    int count = 0;

private:
    std::function<void(D*)> work_;
    QTimer timer_;
    QPointer<D> last_;  // a dialog on the stack may reuse the address of the one before
};

}  // namespace karvent::test
