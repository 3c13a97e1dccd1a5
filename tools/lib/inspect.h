#pragma once
// `karvent inspect [--json] FILE...`: shows request, receive and response files record by
// record, field by field, with the type codes, banks and response codes named from the
// working root's Bank.dat and ErrorCode.dat.
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTextStream>

namespace karvent {

struct BankTable;
struct ErrorCodeTable;

// args: what follows "inspect" on the command line (file paths, --json, --help, "--" to end
// the options). appDir: the working root, whose data folder holds Bank.dat and ErrorCode.dat.
// Returns 0 when every file was read, 1 when some could not be (each named on err), 2 for a
// usage error.
int runInspect(const QStringList& args, const QString& appDir, QTextStream& out, QTextStream& err);

// The record reader behind runInspect: a file's bytes described as --json shows them (its
// kind by the file name, each record field by field with names from the two tables, notes and
// problems), and that description as the text runInspect prints.
QJsonObject describeFileBytes(const QString& path, const QByteArray& data, const BankTable& banks,
                              const ErrorCodeTable& codes);
QString renderFileText(const QJsonObject& file);

// CP949 bytes for a UTF-8 terminal, without losing a byte: printable ASCII and valid
// double-byte characters as they are, "\\" for a backslash, \r \n \t, and \xNN for every
// other byte (a control byte, a lone lead byte, an unmapped pair).
QString visibleTextOf(const QByteArray& cp949);

}  // namespace karvent
