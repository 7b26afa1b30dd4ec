#pragma once

// The plug-in as the office application sees it: a shared library loaded at run time whose
// one export, mavCreateServiceInstance, creates a service by name.

#include <QLibrary>
#include <QString>

class ITaviService;
class QObject;

class KPluginLibrary
{
public:
    // E_NOTIMPL: the name is not one of the library's services.
    static constexpr qint32 kNotImplemented = qint32(0x80004001u);

    // libtaviplugin.so in the folder of the running executable.
    static QString defaultPath();

    explicit KPluginLibrary(const QString& path);
    // The library stays loaded: code of the services and the meta-type converters the
    // plug-in registered live in it until the process ends.
    ~KPluginLibrary() = default;

    bool load();
    QString errorString() const { return m_error; }

    // Calls mavCreateServiceInstance; null with errorString set on failure. A "TaviService"
    // becomes a QObject child of parent; a "ZeduService" ignores it.
    ITaviService* create(const QString& serviceName, QObject* parent);

private:
    using Factory = qint32 (*)(const QString&, QObject*, ITaviService**);

    QLibrary m_library;
    Factory m_factory = nullptr;
    QString m_error;
};
