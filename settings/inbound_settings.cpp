#include "settings/inbound_settings.h"

#include "settings/ini.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>

namespace karvent {

// This order is the order in which readInboundSettings checks the values, and the spelling shown
// in every message that lists the keys.
const QStringList kInboundKeys{QStringLiteral("Allow"), QStringLiteral("ListenAddress"),
                               QStringLiteral("MaxConnections"), QStringLiteral("MessageTimeout")};

namespace {

// Only the plain dotted quad: the shorthand forms ("10.1" for 10.0.0.1) read a typo as an
// address nobody meant.
bool parseIPv4(const QString& text, QHostAddress* out) {
    // Each octet may have one to three digits, so "1234" fails here, while "256" passes the
    // pattern and fails the range test below.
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
    // Text without a colon never reaches setAddress, so every IPv4 form, shorthand included, is
    // decided by parseIPv4 alone. Text with a '%' zone suffix is refused.
    if (!text.contains(QLatin1Char(':')) || text.contains(QLatin1Char('%'))) return false;
    QHostAddress a;
    // Only text that setAddress reads as IPv6 is kept.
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
    // A second parse replaces the list. On failure the list is emptied again, and an empty list
    // allows every peer, so a caller must stop when this returns false rather than use the list.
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

namespace {

// line: where the value stands in the file, 0 for a value not yet in it.
bool checkValue(const QString& key, const QString& value, int line, QString* error) {
    auto fail = [&](const QString& why) {
        const QString at = line > 0 ? QStringLiteral("karvent.ini line %1: ").arg(line) : QStringLiteral("karvent.ini ");
        if (error) *error = at + QStringLiteral("[Inbound] %1: %2").arg(key, why);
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
        // Here and for the two numeric keys, an empty value passes: it stands for the default.
        if (!value.isEmpty() && !parseAddress(value, &a)) {
            return fail(QStringLiteral("\"%1\" is not an IPv4 or IPv6 address").arg(value));
        }
    } else if (key.compare(QLatin1String("MaxConnections"), Qt::CaseInsensitive) == 0) {
        bool ok = false;
        const int n = value.toInt(&ok);
        // toInt fails on text such as "64x" or " 64 " with inner letters, so such a value is
        // refused rather than read in part.
        if (!value.isEmpty() && (!ok || n < 1 || n > 100000)) {
            return fail(QStringLiteral("\"%1\" is not a number of connections from 1 to 100000").arg(value));
        }
    } else if (key.compare(QLatin1String("MessageTimeout"), Qt::CaseInsensitive) == 0) {
        bool ok = false;
        const int n = value.toInt(&ok);
        if (!value.isEmpty() && (!ok || n < 1 || n > 86400)) {
            return fail(QStringLiteral("\"%1\" is not a number of seconds from 1 to 86400").arg(value));
        }
    } else {
        // Only checkInboundValue can reach this branch, since readInboundSettings passes only
        // known keys.
        return fail(QStringLiteral("not a key of [Inbound] (%1)").arg(kInboundKeys.join(QStringLiteral(", "))));
    }
    return true;
}

// The lines of the file as the relay reads them: [Inbound] holds nothing but its own keys,
// each once, and none of them strays into [Config] or before the first section.
bool checkInboundLines(const IniFile& ini, QString* error) {
    auto fail = [&](int line, const QString& why) {
        if (error) *error = QStringLiteral("karvent.ini line %1: %2").arg(line).arg(why);
        return false;
    };
    // A file-level format fault is reported before any line is looked at, with the line text that
    // lineFault already gave.
    if (!ini.formatError().isEmpty()) {
        if (error) *error = QStringLiteral("karvent.ini ") + ini.formatError();
        return false;
    }
    int inboundLine = 0;
    // Keys are stored in lower case, so "allow" after "Allow" counts as given again.
    QHash<QString, int> seen;  // key in lower case -> its line
    for (const IniFile::Content& c : ini.content()) {
        const bool inbound = c.section.compare(QLatin1String("Inbound"), Qt::CaseInsensitive) == 0;
        if (c.header) {
            // A header only sets inboundLine when it is [Inbound], so the second [Inbound] header
            // is caught with the first one's line.
            if (inbound && inboundLine > 0) {
                return fail(c.number, QStringLiteral("a second [Inbound] (the first is on line %1)").arg(inboundLine));
            }
            if (inbound) inboundLine = c.number;
            continue;
        }
        const qsizetype eq = c.text.indexOf(QLatin1Char('='));
        const QString key = (eq < 0 ? c.text : c.text.left(eq)).trimmed();
        if (inbound) {
            if (eq < 0) return fail(c.number, QStringLiteral("[Inbound] \"%1\" is not KEY=VALUE").arg(c.text.trimmed()));
            const auto known = std::find_if(kInboundKeys.cbegin(), kInboundKeys.cend(), [&](const QString& k) {
                return k.compare(key, Qt::CaseInsensitive) == 0;
            });
            if (known == kInboundKeys.cend()) {
                return fail(c.number, QStringLiteral("[Inbound] \"%1\" is not one of its keys (%2)")
                                          .arg(key, kInboundKeys.join(QStringLiteral(", "))));
            }
            const auto again = seen.constFind(key.toLower());
            if (again != seen.cend()) {
                // *known gives the canonical spelling for the message, whatever case the file
                // used.
                return fail(c.number, QStringLiteral("[Inbound] %1 is given again (first on line %2)").arg(*known).arg(*again));
            }
            seen.insert(key.toLower(), c.number);
            continue;
        }
        // Where the relay reads its other key: an [Inbound] key here was meant for the port.
        if (!c.section.isEmpty() && c.section.compare(QLatin1String("Config"), Qt::CaseInsensitive) != 0) continue;
        // The key is taken as the leading letters, so "allow = x", "Allow" without '=' and
        // "ALLOW=x" are all caught, but "AllowFrom=x" is not. Comment lines never get here,
        // because content() drops them.
        static const QRegularExpression keyWord(QStringLiteral("^\\s*([A-Za-z]+)"));
        const QString word = keyWord.match(c.text).captured(1);
        for (const QString& k : kInboundKeys) {
            if (k.compare(word, Qt::CaseInsensitive) == 0) {
                return fail(c.number, QStringLiteral("%1 stands %2: it belongs in [Inbound]")
                                          .arg(k, c.section.isEmpty() ? QStringLiteral("before any section")
                                                                      : QStringLiteral("in [%1]").arg(c.section)));
            }
        }
    }
    return true;
}

}  // namespace

bool checkInboundValue(const QString& key, const QString& value, QString* error) {
    return checkValue(key, value, 0, error);
}

bool readInboundSettings(const IniFile& ini, InboundSettings* out, QString* error) {
    // The line checks run first, so a duplicate key is reported before the value of the first copy
    // is checked.
    if (!checkInboundLines(ini, error)) return false;
    InboundSettings s;
    for (const QString& k : kInboundKeys) {
        if (!checkValue(k, ini.value(u"Inbound", k), ini.lineOf(u"Inbound", k), error)) return false;
    }
    // The return values here are not tested because the same texts passed checkValue above.
    s.allow.parse(ini.value(u"Inbound", u"Allow"));
    const QString listen = ini.value(u"Inbound", u"ListenAddress");
    if (!listen.isEmpty()) parseAddress(listen, &s.listenAddress);
    const QString max = ini.value(u"Inbound", u"MaxConnections");
    if (!max.isEmpty()) s.maxConnections = max.toInt();
    const QString timeout = ini.value(u"Inbound", u"MessageTimeout");
    if (!timeout.isEmpty()) s.messageTimeoutSec = timeout.toInt();
    *out = s;
    return true;
}

}  // namespace karvent
