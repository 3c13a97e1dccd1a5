#pragma once
// karvent.ini [Inbound]: who may connect to the system port, where it listens and how many
// connections it serves at once. What the bank sends lands in files the back office trusts,
// so a list of allowed peers is the first thing a connection meets.
//
//   [Inbound]
//   Allow=10.20.0.0/16, 192.0.2.7 2001:db8::/32   (empty or missing: any peer)
//   ListenAddress=192.0.2.1                         (missing: every address)
//   MaxConnections=64
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

namespace karvent {

class IniFile;

inline constexpr int kDefaultMaxConnections = 64;

// A list of addresses and networks. An IPv4 peer that reaches a dual-stack socket as an
// IPv4-mapped IPv6 address matches the IPv4 entries as well.
class AllowList {
public:
    // Entries separated by commas, semicolons or white space: ADDRESS or ADDRESS/PREFIX.
    // False, with `bad` set to the first entry that is not one, when the text is malformed.
    bool parse(const QString& text, QString* bad = nullptr);
    bool isEmpty() const { return nets_.isEmpty(); }
    bool allows(const QHostAddress& peer) const;
    QStringList entries() const;  // normalised, for status output

private:
    QList<QPair<QHostAddress, int>> nets_;
};

struct InboundSettings {
    AllowList allow;
    QHostAddress listenAddress{QHostAddress::Any};
    int maxConnections = kDefaultMaxConnections;
};

// Reads [Inbound] from an ini already loaded. False with `error` naming the key and the
// value when an entry is malformed: the relay must not start with a list it misread.
bool ReadInboundSettings(const IniFile& ini, InboundSettings* out, QString* error);
// The same checks for one key, as `karvent config` validates an edit before writing it.
bool CheckInboundValue(const QString& key, const QString& value, QString* error);

}  // namespace karvent
