#include "app/commands.h"

#include <QTextStream>

namespace karvent {

int runDesktop(int&, char**, const Paths& paths) {
    QTextStream(stderr) << "karvent: the desktop is not built yet; running without a window\n";
    return runHeadless(paths);
}

}  // namespace karvent
