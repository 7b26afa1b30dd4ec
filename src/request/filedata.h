#pragma once

// Whole-file reads and writes of the recognition side: the picture before its upload, the
// recognised text after the job.

#include <QByteArray>
#include <QString>

// The bytes of the file at path; out is left untouched when it cannot be opened.
bool readFileData(const QString& path, QByteArray& out);
enum class FileRead { Read, NotOpened, TooLarge };
// The same, telling apart a file that opened but does not fit in memory (TooLarge: larger
// than a QByteArray holds, or the allocation failed); out is left untouched unless Read.
FileRead readWholeFile(const QString& path, QByteArray& out);
// Replaces the file at path with data; true only when every byte was written and the file
// closed cleanly.
bool writeFileData(const QString& path, const QByteArray& data);
