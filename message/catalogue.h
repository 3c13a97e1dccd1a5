#pragma once
// Texts of the status display: descriptions of the message type codes, socket error events
// and the bank's response codes. Every text is CP949.
#include <QByteArray>

#include <span>

namespace karvent {

struct ErrorCodeTable;

inline constexpr int kDescriptionWidth = 34;

struct CatalogueEntry {
    int code;          // msgTypeValue of the seven-digit code
    const char* utf8;  // description without its padding, as written in the source
};

// The 97 entries, ordered by code.
std::span<const CatalogueEntry> messageCatalogue();

// The description padded with spaces to 34 bytes; empty for code 0; for a code not in the
// catalogue (or not a number) "알수없음 (" + code exactly as given + ")".
QByteArray messageTypeName(const QByteArray& code);

// Socket error events as the socket layer reports them.
enum SocketErrorKind {
    SocketGeneralError = 0,
    SocketSendError = 1,
    SocketReceiveError = 2,
    SocketConnectError = 3,
    SocketDisconnectError = 4,  // 5 and above: accept, name lookup and others
};
// The event's text + " (" + errorNumber + ")"; kinds outside 0..4 read as unknown errors.
QByteArray socketErrorText(int kind, int errorNumber);

// RespText of the first entry whose BankCode and RespCode equal bank and resp exactly;
// empty when none does.
QByteArray findRespText(const ErrorCodeTable& table, const QByteArray& bank, const QByteArray& resp);
// The bank's own text, else the generic bank "00" text, else the response code itself.
// An entry with an empty text does not count as a match.
QByteArray respCodeText(const ErrorCodeTable& table, const QByteArray& bank, const QByteArray& resp);

}  // namespace karvent
