#pragma once
// `karvent-banksim push ...`: the bank's side of the system port (connects to the relay
// and pushes messages). The QCoreApplication exists when this is called.
#include <QStringList>

namespace karvent::banksim {

// args: what follows "push" on the command line. Returns the exit code.
int runPush(const QStringList& args);

}  // namespace karvent::banksim
