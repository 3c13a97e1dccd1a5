#pragma once
// karvent.ini [Inbound]: who may connect to the system port, where it listens, how many
// connections it serves at once and how long one may take over a message. What the bank
// sends lands in files the back office trusts, so a list of allowed peers is the first thing
// a connection meets.
//
//   [Inbound]
//   Allow=10.20.0.0/16, 192.0.2.7 2001:db8::/32   (empty or missing: any peer)
//   ListenAddress=192.0.2.1                         (missing: every address)
//   MaxConnections=64
//   MessageTimeout=60                               (seconds)
//
// The section fails closed: a file that cannot be read as an ini, a line of [Inbound] that
// is not KEY=VALUE, a key it does not know or gives twice, a second [Inbound], or one of its
// keys standing in [Config] stops the start with a message naming the line, so that a
// misread file never opens the port to everyone.
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace karvent {

class IniFile;

inline constexpr int kDefaultMaxConnections = 64;
// The keys of [Inbound], as they are spelled in messages.
extern const QStringList kInboundKeys;
// Time a connection has to complete a message, from its accept or from its last message.
inline constexpr int kDefaultMessageTimeoutSec = 60;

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
    int messageTimeoutSec = kDefaultMessageTimeoutSec;
};

// Reads [Inbound] from an ini already loaded. False with `error` naming the line, the key
// and the value when the file or an entry is malformed: the relay must not start with a
// list it misread.
bool readInboundSettings(const IniFile& ini, InboundSettings* out, QString* error);
// The same checks for one key, as `karvent config` validates an edit before writing it; a
// key that [Inbound] does not know fails too.
bool checkInboundValue(const QString& key, const QString& value, QString* error);

}  // namespace karvent
