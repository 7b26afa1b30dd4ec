#pragma once

// Where a result of tavi goes: standard output for "-", an existing device, FIFO or terminal
// written in place, or a regular file replaced only once the whole result is on disk.

#include <QByteArray>
#include <QString>
#include <QStringList>

class KOutputFile
{
public:
    // Checks made before any request goes out: the output is not a directory, its folder
    // exists and is writable, an existing non-regular output opens for writing, and it is none
    // of inputs (same device and inode). Empty when usable, else the reason naming the file.
    static QString check(const QString& path, const QStringList& inputs);

    // Writes bytes to path; false with error set to the file and the system's reason.
    static bool write(const QString& path, const QByteArray& bytes, QString& error);

    static bool isStandardOutput(const QString& path) { return path == QLatin1String("-"); }
    // "standard output" for "-", the path itself otherwise.
    static QString displayName(const QString& path);
};
