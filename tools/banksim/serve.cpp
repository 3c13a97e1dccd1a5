/*
 * Runs the serve command: parse fills ServeOptions, Bank listens on loopback, and each accepted
 * connection's bytes are gathered in a buffer for that socket. When the peer disconnects, the
 * whole buffer is taken as one message. take numbers messages from 1, optionally writes each one
 * to its own file, prints a line for it, and ends the event loop once --max is reached. runServe
 * returns the event loop's exit code.
 */
#include "serve.h"

#include "message/catalogue.h"
#include "message/header.h"
#include "platform/codec.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>

namespace karvent::banksim {
namespace {

struct ServeOptions {
    int port = -1;
    QString store;
    qint64 max = 0;  // 0: run until killed
};

bool parse(const QStringList& args, ServeOptions* o, QString* error) {
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // Moves i past the value it reads, so the loop resumes with the option that follows.
        auto value = [&](QString* v) {
            if (i + 1 >= args.size()) {
                *error = a + QStringLiteral(" needs a value");
                return false;
            }
            *v = args[++i];
            return true;
        };
        QString v;
        bool ok = false;
        if (a == QLatin1String("--port")) {
            if (!value(&v)) return false;
            o->port = v.toInt(&ok);
            // Port 0 is allowed; the port actually bound is the one printed by listen.
            if (!ok || o->port < 0 || o->port > 65535) {
                *error = QStringLiteral("--port: not a port: ") + v;
                return false;
            }
        } else if (a == QLatin1String("--store")) {
            if (!value(&o->store)) return false;
        } else if (a == QLatin1String("--max")) {
            if (!value(&v)) return false;
            o->max = v.toLongLong(&ok);
            if (!ok || o->max < 1) {
                *error = QStringLiteral("--max: not a positive count: ") + v;
                return false;
            }
        } else {
            *error = QStringLiteral("unknown option: ") + a;
            return false;
        }
    }
    if (o->port < 0) {
        *error = QStringLiteral("--port is required (0 picks a free one)");
        return false;
    }
    return true;
}

void printLine(const QString& line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class Bank : public QObject {
public:
    Bank(const ServeOptions& o) : options_(o) {
        connect(&server_, &QTcpServer::newConnection, this, &Bank::accept);
    }

    bool listen(QString* error) {
        // The store directory is created before listening, so a failure is reported before any
        // bank connection is accepted.
        if (!options_.store.isEmpty() && !QDir().mkpath(options_.store)) {
            *error = QStringLiteral("cannot create ") + options_.store;
            return false;
        }
        if (!server_.listen(QHostAddress::LocalHost, static_cast<quint16>(options_.port))) {
            *error = server_.errorString();
            return false;
        }
        // Reads serverPort rather than the option, so with --port 0 the line shows the port the
        // system picked.
        printLine(QStringLiteral("listening on 127.0.0.1:%1").arg(server_.serverPort()));
        return true;
    }

private:
    void accept() {
        while (QTcpSocket* s = server_.nextPendingConnection()) {
            // Shared by both lambdas and freed in the disconnected handler, the one place that
            // finishes with the connection.
            auto* buffer = new QByteArray;
            connect(s, &QTcpSocket::readyRead, s, [s, buffer] { *buffer += s->readAll(); });
            connect(s, &QTcpSocket::disconnected, this, [this, s, buffer] {
                *buffer += s->readAll();
                // A connection that sent nothing is neither counted nor printed.
                if (!buffer->isEmpty()) take(*buffer);
                delete buffer;
                // deleteLater is used because this runs inside the socket's own signal.
                s->deleteLater();
            });
            // Already closed before this point: the disconnected signal will not come.
            if (s->state() == QAbstractSocket::UnconnectedState) Q_EMIT s->disconnected();
        }
    }

    void take(const QByteArray& msg) {
        ++count_;
        if (!options_.store.isEmpty()) {
            // Names are six-digit, zero-padded counts such as 000001.msg; from the millionth
            // message on, they simply get longer.
            QFile f(QDir(options_.store).filePath(QStringLiteral("%1.msg").arg(count_, 6, 10, QLatin1Char('0'))));
            if (!f.open(QIODevice::WriteOnly) || f.write(msg) != msg.size()) {
                // A failed store is only reported; the message is still counted, printed and
                // checked against --max.
                std::fprintf(stderr, "banksim: cannot store message %lld: %s\n", count_,
                             f.errorString().toLocal8Bit().constData());
            }
        }
        const QByteArray type = field(msg, Field::MsgType);
        const QByteArray seq = field(msg, Field::MsgSeqNo);
        printLine(QStringLiteral("%1 %2 %3 %4")
                      .arg(QString::fromLatin1(type), QString::fromLatin1(seq))
                      .arg(msg.size())
                      .arg(fromCp949(messageTypeName(type)).trimmed()));
        // Ends the event loop with 0, which becomes runServe's return value through exec.
        if (options_.max > 0 && count_ >= options_.max) QCoreApplication::exit(0);
    }

    ServeOptions options_;
    QTcpServer server_;
    qint64 count_ = 0;
};

}  // namespace

int runServe(const QStringList& args) {
    ServeOptions o;
    QString error;
    if (!parse(args, &o, &error)) {
        std::fprintf(stderr, "karvent-banksim serve: %s\n", error.toLocal8Bit().constData());
        return 2;
    }
    Bank bank(o);
    if (!bank.listen(&error)) {
        std::fprintf(stderr, "karvent-banksim serve: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    // Returns only once take calls exit after --max messages, or when the process is otherwise
    // ended.
    return QCoreApplication::exec();
}

}  // namespace karvent::banksim
