#pragma once

// The recognition service's "files" option and result: one (picture path, output text path)
// pair per picture, carried in a QVariant.

#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QVariant>

using FilePair = QPair<QString, QString>;
using FileList = QList<FilePair>;

// Both helpers are inline, so a host can call them too (the plug-in exports nothing but its
// factory).

// Registers the list and the pair with their converters, so a receiver can walk a FileList
// inside a QVariant through QSequentialIterable without knowing its type. Idempotent: Qt skips
// a converter already registered, also by another library of the process.
inline void registerFileListMetaTypes()
{
    // qRegisterMetaType registers the standard converters for sequential containers and
    // pairs along with the types.
    static const bool registered = [] {
        qRegisterMetaType<FilePair>();
        qRegisterMetaType<FileList>();
        return true;
    }();
    Q_UNUSED(registered);
}

// The list held by value; an invalid value gives an empty list, as does one that does not
// convert. ok, when given, tells whether value held something convertible.
inline FileList fileListFromVariant(const QVariant& value, bool* ok = nullptr)
{
    registerFileListMetaTypes();
    const bool convertible = value.isValid() && value.canConvert<FileList>();
    if (ok) {
        *ok = convertible;
    }
    return convertible ? value.value<FileList>() : FileList();
}
