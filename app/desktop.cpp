#include "app/commands.h"

#include "app/gui/status_window.h"
#include "app/gui/prompts.h"
#include "relay/engine.h"
#include "platform/clock.h"
#include "platform/instance_lock.h"
#include "platform/unix_signals.h"

#include <QApplication>

namespace karvent {

int runDesktop(int& argc, char** argv, const Paths& paths) {
    QApplication app(argc, argv);
    // The window hides into the tray and dialogs come and go: only a confirmed close ends
    // the program.
    app.setQuitOnLastWindowClosed(false);
    app.setWindowIcon(appIcon());

    InstanceLock lock;
    QString error;
    if (!lock.acquire(paths.appDir, &error)) {
        prompts().error(error);
        return 3;
    }

    SystemClock clock;
    Engine engine(paths, clock);
    // Created before start-up so it receives the initial texts.
    StatusWindow window(engine);
    QObject::connect(
        &engine, &Engine::listenFailed, &window,
        [](const QString& why) { prompts().error(why); }, Qt::QueuedConnection);

    // The three ends of start-up and close keep exit code 0.
    if (!engine.prepare(&error)) {
        prompts().error(error);
        return 0;
    }
    if (!window.askUntilSettingsValid()) return 0;

    auto shutDown = [&] {
        engine.close();
        app.exit(0);
    };
    QObject::connect(&window, &StatusWindow::closeConfirmed, &app, shutDown);
    // Logging out or a service manager stopping the session is a confirmed close too.
    UnixSignalWatcher signals;
    QObject::connect(&signals, &UnixSignalWatcher::terminateRequested, &app, shutDown);

    if (!engine.start(&error)) {
        prompts().error(QStringLiteral("Cannot start: ") + error);
        return 2;
    }
    window.appearOnDesktop();
    return app.exec();
}

}  // namespace karvent
