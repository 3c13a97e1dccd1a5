#pragma once
// What the benchmarks that start the real relay share: ports, its peak memory, options,
// the bank's end of a loopback connection, and a request record.
#include "message/header.h"

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace karvent::bench {

inline quint16 freePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// Peak resident memory of a process (VmHWM in /proc/PID/status), kB; -1 when unknown.
inline qint64 vmHwmKb(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// "--name N" among the arguments, or the fallback.
inline int intOption(const QStringList& args, const char* name, int fallback) {
    const qsizetype i = args.indexOf(QLatin1String(name));
    return i >= 0 && i + 1 < args.size() ? args[i + 1].toInt() : fallback;
}

// A connection to 127.0.0.1:port with TCP_NODELAY; -1 when refused.
inline int connectLoopback(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A KE request record (a business start request, 350 bytes and CR LF) with this sequence
// number.
inline QByteArray requestRecord(int seq) {
    QByteArray r(352, 'x');
    r.replace(0, kHeaderSize, QByteArray(kHeaderSize, ' '));
    setField(r, Field::MsgType, "0100100");
    setField(r, Field::MsgSeqNo, QByteArray::number(seq).rightJustified(6, '0'));
    r[350] = '\r';
    r[351] = '\n';
    return r;
}

}  // namespace karvent::bench
