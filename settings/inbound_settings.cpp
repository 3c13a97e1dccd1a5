#include "settings/inbound_settings.h"

#include "settings/ini.h"

#include <QRegularExpression>

namespace karvent {
namespace {

// Only the plain dotted quad: the shorthand forms ("10.1" for 10.0.0.1) read a typo as an
// address nobody meant.
bool parseIPv4(const QString& text, QHostAddress* out) {
    static const QRegularExpression quad(QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$"));
    const QRegularExpressionMatch m = quad.match(text);
    if (!m.hasMatch()) return false;
    quint32 v = 0;
    for (int i = 1; i <= 4; ++i) {
        const int octet = m.captured(i).toInt();
        if (octet > 255) return false;
        v = (v << 8) | static_cast<quint32>(octet);
    }
    *out = QHostAddress(v);
    return true;
}

bool parseIPv6(const QString& text, QHostAddress* out) {
    if (!text.contains(QLatin1Char(':')) || text.contains(QLatin1Char('%'))) return false;
    QHostAddress a;
    if (!a.setAddress(text) || a.protocol() != QAbstractSocket::IPv6Protocol) return false;
    *out = a;
    return true;
}

bool parseAddress(const QString& text, QHostAddress* out) {
    return parseIPv4(text, out) || parseIPv6(text, out);
}

// An IPv4 address as a dual-stack socket reports it.
QHostAddress mappedIPv6(quint32 v4) {
    Q_IPV6ADDR a{};
    a[10] = 0xff;
    a[11] = 0xff;
    for (int i = 0; i < 4; ++i) a[12 + i] = static_cast<quint8>(v4 >> (24 - 8 * i));
    return QHostAddress(a);
}

}  // namespace

bool AllowList::parse(const QString& text, QString* bad) {
    static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
    nets_.clear();
    for (const QString& entry : text.split(separators, Qt::SkipEmptyParts)) {
        const qsizetype slash = entry.indexOf(QLatin1Char('/'));
        QHostAddress a;
        bool ok = parseAddress(slash < 0 ? entry : entry.left(slash), &a);
        const int bits = a.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128;
        int prefix = bits;
        if (ok && slash >= 0) {
            const QString p = entry.mid(slash + 1);
            static const QRegularExpression digits(QStringLiteral("^\\d{1,3}$"));
            ok = digits.match(p).hasMatch();
            prefix = p.toInt();
            ok = ok && prefix <= bits;
        }
        if (!ok) {
            if (bad) *bad = entry;
            nets_.clear();
            return false;
        }
        nets_.append({a, prefix});
    }
    return true;
}

bool AllowList::allows(const QHostAddress& peer) const {
    if (nets_.isEmpty()) return true;
    QList<QHostAddress> forms{peer};
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    if (isV4) forms << (peer.protocol() == QAbstractSocket::IPv4Protocol ? mappedIPv6(v4) : QHostAddress(v4));
    for (const auto& [net, prefix] : nets_) {
        for (const QHostAddress& f : forms) {
            if (f.isInSubnet(net, prefix)) return true;
        }
    }
    return false;
}

QStringList AllowList::entries() const {
    QStringList out;
    for (const auto& [net, prefix] : nets_) {
        const int bits = net.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128;
        out << (prefix == bits ? net.toString() : QStringLiteral("%1/%2").arg(net.toString()).arg(prefix));
    }
    return out;
}

bool CheckInboundValue(const QString& key, const QString& value, QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = QStringLiteral("karvent.ini [Inbound] %1: %2").arg(key, why);
        return false;
    };
    if (key.compare(QLatin1String("Allow"), Qt::CaseInsensitive) == 0) {
        AllowList l;
        QString bad;
        if (!l.parse(value, &bad)) {
            return fail(QStringLiteral("\"%1\" is not an IPv4 or IPv6 address or network (ADDRESS or ADDRESS/PREFIX)").arg(bad));
        }
    } else if (key.compare(QLatin1String("ListenAddress"), Qt::CaseInsensitive) == 0) {
        QHostAddress a;
        if (!value.isEmpty() && !parseAddress(value, &a)) {
            return fail(QStringLiteral("\"%1\" is not an IPv4 or IPv6 address").arg(value));
        }
    } else if (key.compare(QLatin1String("MaxConnections"), Qt::CaseInsensitive) == 0) {
        bool ok = false;
        const int n = value.toInt(&ok);
        if (!value.isEmpty() && (!ok || n < 1 || n > 100000)) {
            return fail(QStringLiteral("\"%1\" is not a number of connections from 1 to 100000").arg(value));
        }
    }
    return true;
}

bool ReadInboundSettings(const IniFile& ini, InboundSettings* out, QString* error) {
    InboundSettings s;
    for (const char* key : {"Allow", "ListenAddress", "MaxConnections"}) {
        const QString k = QLatin1String(key);
        if (!CheckInboundValue(k, ini.value(u"Inbound", k), error)) return false;
    }
    s.allow.parse(ini.value(u"Inbound", u"Allow"));
    const QString listen = ini.value(u"Inbound", u"ListenAddress");
    if (!listen.isEmpty()) parseAddress(listen, &s.listenAddress);
    const QString max = ini.value(u"Inbound", u"MaxConnections");
    if (!max.isEmpty()) s.maxConnections = max.toInt();
    *out = s;
    return true;
}

}  // namespace karvent
