#pragma once
// The command line: the relay itself reads none in its original form; these are additions
// for Linux (working root, headless mode, settings and inspection tools).
#include <QString>
#include <QStringList>

#include <optional>

namespace karvent {

struct CommandLine {
    enum class Command { Run, Config, Inspect, Status, Log, Help, Version };
    Command command = Command::Run;
    bool headless = false;
    QString appDir;       // empty: the executable's folder
    QStringList rest;     // arguments of config / inspect / status / log
    QString error;        // set when the line cannot be understood
};

CommandLine parseCommandLine(const QStringList& args);  // args without the program name
QString usageText();

}  // namespace karvent
