#pragma once

// What "tavi -V" reports: the versions of tavi and of the libraries a run uses, each as the
// running process finds it (the loaded nivra and libcurl, the Qt in use), not as it was built.

#include <QJsonObject>
#include <QList>
#include <QString>

class KVersions
{
public:
    struct Entry
    {
        QString name; // "tavi", "plug-in", "nivra", "libcurl", "Qt"
        QString version; // empty when not known
        QString detail; // where it was found, or why no version
    };

    // pluginPath: the plug-in tavi would load (--plugin, or the default beside tavi).
    static QList<Entry> collect(const QString& pluginPath, bool defaultPlugin);
    static QString toLine(const Entry& entry);
    static QJsonObject toJson(const QList<Entry>& entries);
};
