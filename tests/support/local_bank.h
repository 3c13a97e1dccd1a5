#pragma once
// The bank's CMS server in the test's own process, on loopback.
#include <QByteArray>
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
                auto* buf = new QByteArray;
                connect(s, &QTcpSocket::readyRead, s, [s, buf] { *buf += s->readAll(); });
                connect(s, &QTcpSocket::disconnected, this, [this, s, buf] {
                    *buf += s->readAll();
                    messages.append(*buf);
                    delete buf;
                    s->deleteLater();
                });
                if (s->state() == QAbstractSocket::UnconnectedState) Q_EMIT s->disconnected();
            }
        });
    }
    int port() const { return server.serverPort(); }

    QTcpServer server;
    QList<QByteArray> messages;
    int connections = 0;
};

}  // namespace karvent::test
