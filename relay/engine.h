#pragma once
// The relay's engine: start-up, the scan timer with its day change, the listening socket
// and the close. It owns everything that runs; the desktop and the headless front end
// drive the same engine and only observe it.
#include "core/context.h"
#include "settings/inbound_settings.h"
#include "settings/outbound_settings.h"

#include <QObject>
#include <QTimer>

#include <memory>

namespace karvent {

class OutboundRoad;
class InboundGate;
class InboundRoad;
class ServiceReport;

inline constexpr const char* kAppTitleUtf8 = "Karvent 프로그램 V2.12";
inline constexpr int kScanIntervalMs = 4000;

class Engine : public QObject {
    Q_OBJECT
public:
    Engine(const Paths& paths, const Clock& clock, QObject* parent = nullptr);
    ~Engine() override;

    // Start-up up to the settings check: initial texts, log rotation, the four settings
    // files, the start moment, the sockets' addresses, the pacing default. False when a
    // settings file exists but cannot be read (`error` names it).
    bool prepare(QString* error);
    bool settingsValid() const { return configValid(ctx_.settings.config); }
    // The rest of start-up once the settings are valid: running caption, start lines, the
    // journal restored, the scan timer, the listening socket. False (with what to do in
    // `error`) only when the journal cannot be opened or belongs to another working root.
    bool start(QString* error);
    // The confirmed close: timers off, sockets closed, "프로그램 종료" logged.
    void close();

    // The settings dialog changes the pacing interval at once.
    void setPacingInterval(qint32 ms) { ctx_.pacingIntervalMs = ms; }

    RelayContext& context() { return ctx_; }
    ServiceReport& report() { return *report_; }
    StatusSink& status() { return ctx_.status; }
    bool listening() const;
    QString journalPath() const;

    // Handler of every scan tick (public so tests can drive it).
    void onScanTick();
    // At the first tick of a new day: today's counts start over (the journal forgets the old day).
    void startNewDayIfDue();

Q_SIGNALS:
    // Activating the listening socket failed; the relay runs on without it.
    void listenFailed(const QString& error);

private:
    void loadSettings(QString* error, bool* failed);

    RelayContext ctx_;
    QTimer scanTimer_;
    InboundGate* gate_ = nullptr;
    std::unique_ptr<OutboundRoad> outbound_;
    std::unique_ptr<InboundRoad> inbound_;
    std::unique_ptr<ServiceReport> report_;
    InboundSettings inboundSettings_;
    OutboundSettings outboundSettings_;
};

}  // namespace karvent
