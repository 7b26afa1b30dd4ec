/*
 * Locates the plug-in, loads it and asks its exported factory function for services by name.
 * load() has to succeed before create() can return anything, because it resolves the function
 * pointer that create() calls. Both leave the reason for a failure in m_error.
 */
#include "kpluginlibrary.h"

#include "common/itaviservice.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString KPluginLibrary::defaultPath()
{
    // Beside tavi in the build tree; in the library folder beside bin/ once installed.
    const QDir folder(QCoreApplication::applicationDirPath());
    const QString beside = folder.filePath(QStringLiteral("libtaviplugin.so"));
    const QString installed
        = QDir::cleanPath(folder.filePath(QStringLiteral(TAVI_INSTALLED_PLUGIN)));
    // With neither file present the path beside the executable is returned, and load() then names
    // it in its error.
    return !QFileInfo::exists(beside) && QFileInfo::exists(installed) ? installed : beside;
}

// An absolute name: a bare file name would make the loader search the system's folders.
KPluginLibrary::KPluginLibrary(const QString& path) : m_library(QFileInfo(path).absoluteFilePath())
{ }

bool KPluginLibrary::load()
{
    const QString path = m_library.fileName();
    if (!QFileInfo::exists(path)) {
        m_error = QStringLiteral("plug-in %1 does not exist (build it, or pass --plugin PATH)")
                      .arg(path);
        return false;
    }
    if (!m_library.load()) {
        m_error
            = QStringLiteral("could not load plug-in %1: %2").arg(path, m_library.errorString());
        return false;
    }
    // resolve() returns an untyped pointer, so the Factory type has to match the export's real
    // signature; neither compiler nor loader checks it.
    m_factory = reinterpret_cast<Factory>(m_library.resolve("mavCreateServiceInstance"));
    if (!m_factory) {
        m_error = QStringLiteral("plug-in %1 exports no mavCreateServiceInstance").arg(path);
        return false;
    }
    return true;
}

ITaviService* KPluginLibrary::create(const QString& serviceName, QObject* parent)
{
    if (!m_factory) {
        m_error = QStringLiteral("plug-in not loaded");
        return nullptr;
    }
    ITaviService* service = nullptr;
    const qint32 result = m_factory(serviceName, parent, &service);
    // A zero result without a service is a failure too. The cast to unsigned makes a negative
    // result print as eight hex digits, such as 0x80004001 for kNotImplemented.
    if (result != 0 || !service) {
        m_error
            = QStringLiteral("mavCreateServiceInstance(\"%1\") returned 0x%2%3")
                  .arg(serviceName)
                  .arg(quint32(result), 8, 16, QLatin1Char('0'))
                  .arg(result == kNotImplemented ? QStringLiteral(" (E_NOTIMPL: no such service)")
                                                 : QString());
        return nullptr;
    }
    return service;
}
