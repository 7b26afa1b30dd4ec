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

// Registers the list and the pair with their converters, so a receiver can walk a FileList
// inside a QVariant through QSequentialIterable without knowing its type. Idempotent.
void registerFileListMetaTypes();

// The list held by value; an invalid value gives an empty list, as does one that does not
// convert. ok, when given, tells whether value held something convertible.
FileList fileListFromVariant(const QVariant& value, bool* ok = nullptr);
