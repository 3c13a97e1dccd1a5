#pragma once
// Which way a message went: to the bank or from it. The logs and the status window file
// and show the two apart.

namespace karvent {

enum class Direction { Sent, Received };

}  // namespace karvent
