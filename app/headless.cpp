#include "app/commands.h"

#include "relay/engine.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/instance_lock.h"
#include "platform/line_output.h"
#include "platform/unix_signals.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

#include <unistd.h>

namespace karvent {

int runHeadless(const Paths& paths) {
    int argc = 1;
    char name[] = "karvent";
    char* argv[] = {name, nullptr};
    // Qt's own event dispatcher rather than GLib's: no window here needs GLib's, and it wakes
    // with fewer system calls for every connection (unless the environment says otherwise).
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);

    SystemClock clock;
    InstanceLock lock;
    QString error;
    if (!lock.acquire(paths.appDir, &error)) {
        err << "karvent: " << error << "\n";
        // One line, no rotation: the log may be a running relay's.
        Logs(paths.appDir, clock).writeMain("Start Refused : " + toCp949(error));
        return 3;
    }

    // Watch SIGTERM/SIGINT/SIGHUP from here on: a signal during start-up is served as soon as the
    // event loop runs, as a normal close.
    UnixSignalWatcher signals;
    bool started = false;

    Engine engine(paths, clock);
    engine.context().headless = true;

    // Every line the event list would get also goes to standard output, for service logs;
    // a reader that falls behind loses lines, never holds up the relay.
    std::fflush(stdout);
    LineOutput out(STDOUT_FILENO);
    QObject::connect(&engine.status(), &StatusSink::eventLine, &app,
                     [&out](const QByteArray& line, bool) { out.writeLine(cp949ToUtf8(line)); });
    QObject::connect(&engine, &Engine::listenFailed, &app, [&err](const QString& why) {
        err << "karvent: " << why << "; running on without listening\n";
        err.flush();
    });

    if (!engine.prepare(&error)) {
        err << "karvent: cannot read the settings: " << error << "\n";  // the main log has it too
        return 2;
    }
    if (!engine.settingsValid()) {
        const ConfigRecord& c = engine.context().settings.config;
        engine.context().logs.writeMain("Settings Invalid : " + toCp949(paths.configFile) + " : CMS port " +
                                       QByteArray::number(c.sendPort()) + ", system port " +
                                       QByteArray::number(c.recvPort()));
        err << "karvent: the settings in " << paths.configFile << " are not valid (CMS server port "
            << c.sendPort() << ", system port " << c.recvPort() << "; both must be 1 to 65535).\n"
            << "Set them with:  karvent config --app-dir " << paths.appDir
            << " --send-port PORT --recv-port PORT\n";
        return 2;
    }

    QObject::connect(&signals, &UnixSignalWatcher::terminateRequested, &app, [&](int) {
        if (started) engine.close();
        app.exit(0);
    });
    if (!engine.start(&error)) {
        err << "karvent: " << error << "\n";
        return 2;
    }
    started = true;
    return app.exec();
}

}  // namespace karvent
