#pragma once
// The bank's CMS server in the test's own process, on loopback.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

namespace karvent::test {

// The bank's CMS server in this process: one message per connection, collected when the
// relay closes. Connections made while the relay blocks are accepted by the kernel and
// served as soon as events run again.
class LocalBank : public QObject {
public:
    LocalBank() {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                ++connections;
                connect(s, &QTcpSocket::readyRead, this, [this, s] { reading[s] += s->readAll(); });
                connect(s, &QTcpSocket::disconnected, this, [this, s] {
                    messages.append(reading.take(s) + s->readAll());
                    s->deleteLater();
                });
                if (s->state() == QAbstractSocket::UnconnectedState) Q_EMIT s->disconnected();
            }
        });
    }
    // Connections still open at the end close without reporting to members already gone.
    ~LocalBank() override {
        for (QTcpSocket* s : server.findChildren<QTcpSocket*>()) s->disconnect(this);
    }
    int port() const { return server.serverPort(); }

    QTcpServer server;
    QHash<QTcpSocket*, QByteArray> reading;  // what each open connection brought so far
    QList<QByteArray> messages;
    int connections = 0;
};

}  // namespace karvent::test
