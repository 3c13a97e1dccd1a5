#pragma once
// The settings dialog: the two ports, the pacing interval and three receive
// options of Config.dat, with four flags it carries through unseen. Ports take effect at
// the next start, the pacing interval at once.
#include <QDialog>

#include <vector>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace karvent {

class Engine;

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(Engine& engine, QWidget* parent = nullptr);

    // OK: checks every field first and stores nothing unless all of them are valid.
    void saveIfValid();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // A port field read as a number from 1 to 65535; 0 when it is not one.
    static int portValue(const QLineEdit* field);

    Engine& engine_;
    QLineEdit* sendPortField_;
    QLineEdit* receivePortField_;
    QPushButton* okButton_;
    QPushButton* cancelButton_;
    QCheckBox* userDefinedRecvFilesBox_;
    QLineEdit* sendDelayField_;
    QCheckBox* saveSingleTransferBox_;
    QCheckBox* answerVirtualAccountBox_;
    QCheckBox* startAtLaunchBox_;
    QCheckBox* startAtTimeBox_;
    QCheckBox* endAtTimeBox_;
    QCheckBox* checkGapsAtStartBox_;
    std::vector<QWidget*> focusOrder_;  // Enter walks this order
};

}  // namespace karvent
