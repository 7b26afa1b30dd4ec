#pragma once

// "tavi config --online": one real token request to the translation service, signed and sent
// by the plug-in's own request code exactly as a job's first step, and its outcome in words.
// Ctrl-C, SIGTERM or SIGHUP abort it.

#include "khostcommand.h"

#include <QJsonObject>
#include <QStringList>

class KOnlineCheck
{
public:
    struct Outcome
    {
        bool ok = false;
        int signalNumber = 0; // the signal that stopped the wait, if any
        QStringList lines; // for a person: the first says how it went, the rest why
        QJsonObject json;
    };

    static Outcome run(const KHostCommand& command);
};
