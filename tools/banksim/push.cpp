#include "push.h"

#include <cstdio>

namespace karvent::banksim {

int runPush(const QStringList&) {
    std::fputs("push: not built yet\n", stderr);
    return 2;
}

}  // namespace karvent::banksim
