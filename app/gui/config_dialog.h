#pragma once
// TfmConfig, the settings dialog: the two ports, the pacing interval and three receive
// options of Config.dat, with four flags it carries through unseen. Ports take effect at
// the next start, the pacing interval at once.
#include <QDialog>

#include <vector>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace karvent {

class Engine;

class TfmConfig : public QDialog {
    Q_OBJECT
public:
    explicit TfmConfig(Engine& engine, QWidget* parent = nullptr);

    // OK: checks every field first and stores nothing unless all of them are valid.
    void bbnOkClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // A port field read as a number from 1 to 65535; 0 when it is not one.
    static int portValue(const QLineEdit* field);

    Engine& engine_;
    QLineEdit* edSendPort;
    QLineEdit* edRecvPort;
    QPushButton* bbnOk;
    QPushButton* bbnCancel;
    QCheckBox* chkUserDefine;
    QLineEdit* edSendDelayTime;
    QCheckBox* chkSaveSilgleTran;
    QCheckBox* chkKukminReturn;
    QCheckBox* chkStartAtStart;
    QCheckBox* chkUseStartTime;
    QCheckBox* chkUseCloseTime;
    QCheckBox* chkCheckAtStart;
    std::vector<QWidget*> focusOrder_;  // Enter walks this order
};

}  // namespace karvent
