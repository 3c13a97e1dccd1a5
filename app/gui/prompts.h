#pragma once
// The question and message boxes of the desktop. They go through replaceable functions so
// tests can answer them without a person at the screen.
#include <QString>

#include <functional>

class QIcon;
class QWidget;

namespace karvent {

// "Karvent 프로그램 V2.12", the caption of every question box.
QString appTitle();
// The application icon (tray, windows), drawn in code.
QIcon appIcon();

struct Prompts {
    // A task-modal Yes/No question with a question-mark icon; true for Yes.
    std::function<bool(const QString& question, bool yesDefault)> askYesNo;
    // A refusal or failure the user must see (the settings dialog's pacing field).
    std::function<void(QWidget* parent, const QString& title, const QString& text)> warn;
    // An error at start-up (settings files, second copy, listening port).
    std::function<void(const QString& text)> error;
};

// The functions in use; tests assign their own and put the defaults back afterwards.
Prompts& prompts();
Prompts defaultPrompts();

inline bool askYesNo(const QString& question, bool yesDefault) { return prompts().askYesNo(question, yesDefault); }

}  // namespace karvent
