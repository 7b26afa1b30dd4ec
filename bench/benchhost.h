#pragma once

// What the benchmark hosts share: loading the plug-in like the office application, the
// process's own CPU time, and the translation jobs they start.

#include "common/itaviservice.h"
#include "common/taskparams.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QRandomGenerator>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <ctime>

using Factory = qint32 (*)(const QString&, QObject*, ITaviService**);

// The plug-in beside the program, as the hosts find it unless told otherwise (--plugin).
inline QString defaultPluginPath()
{
    return QDir(QCoreApplication::applicationDirPath())
        .filePath(QStringLiteral("libtaviplugin.so"));
}

// The plug-in's factory from library (loaded from path); null, with the reason on standard
// error, when it cannot be loaded.
inline Factory loadFactory(QLibrary& library, const QString& path)
{
    library.setFileName(path);
    const auto factory = reinterpret_cast<Factory>(library.resolve("mavCreateServiceInstance"));
    if (!factory) {
        std::fprintf(
            stderr, "cannot load %s: %s\n", qPrintable(path), qPrintable(library.errorString()));
    }
    return factory;
}

// CPU time of this process in ms (all threads, user and system): the client's own cost of a
// job, whatever the emulator's.
inline double processCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// A document that no earlier job of any run sent: the emulator answers bytes it already
// stores with an empty upload link, and the job then uploads nothing.
inline QByteArray uniqueDocument(qint64 bytes)
{
    static quint64 counter = 0;
    QByteArray document(int(bytes), 'a');
    const QByteArray stamp = QByteArray::number(QRandomGenerator::global()->generate64(), 16) + '-'
        + QByteArray::number(++counter) + '\n';
    document.replace(0, std::min(stamp.size(), document.size()), stamp.left(document.size()));
    return document;
}

// Random bytes that no compressor shrinks and no earlier job sent: the worst case for every
// layer that moves them.
inline QByteArray randomDocument(qint64 bytes)
{
    QByteArray document(int(bytes), Qt::Uninitialized);
    QRandomGenerator generator(QRandomGenerator::global()->generate());
    const qint64 words = bytes / 4;
    generator.fillRange(reinterpret_cast<quint32*>(document.data()), words);
    for (qint64 i = words * 4; i < bytes; ++i) {
        document[int(i)] = char(generator.generate());
    }
    return document;
}

// A text translation of document, as the hosts start it.
inline TaskParams translationParams(const QByteArray& document, const QString& fileName,
    const QString& sessionId = QStringLiteral("bench-session"))
{
    TaskParams params;
    params.callerId = QStringLiteral("bench");
    params.callerTag = QStringLiteral("bench");
    params.sessionId = sessionId;
    params.options = { { "fileName", fileName }, { "fileSize", qint64(document.size()) },
        { "fileData", document }, { "transType", 1 }, { "isText", true } };
    return params;
}
