#include "filedata.h"

#include <QFile>

#include <limits>
#include <new>

bool readFileData(const QString& path, QByteArray& out)
{
    return readWholeFile(path, out) == FileRead::Read;
}

FileRead readWholeFile(const QString& path, QByteArray& out)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return FileRead::NotOpened;
    }
    // QByteArray counts in int, less its header.
    constexpr qint64 kMaxBytes = std::numeric_limits<int>::max() - 64;
    if (file.size() > kMaxBytes) {
        return FileRead::TooLarge;
    }
    try {
        out = file.readAll();
    } catch (const std::bad_alloc&) {
        return FileRead::TooLarge;
    }
    return FileRead::Read;
}

bool writeFileData(const QString& path, const QByteArray& data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    const qint64 written = file.write(data);
    // close() flushes the write buffer; a full disk often shows only there, and close()
    // keeps that failure in error(). The count catches a write that failed at once.
    file.close();
    return written == data.size() && file.error() == QFileDevice::NoError;
}
