#pragma once
// `karvent-banksim serve`: the bank's CMS server as the relay sees it. Accepts connections
// on loopback, takes one message per connection (everything until the peer closes),
// prints one line per message and can keep each message, byte for byte, in a folder.
#include <QStringList>

namespace karvent::banksim {

// args: what follows "serve". Returns the exit code.
int runServe(const QStringList& args);

}  // namespace karvent::banksim
