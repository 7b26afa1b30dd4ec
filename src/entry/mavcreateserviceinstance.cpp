#include "mavcreateserviceinstance.h"

#include "serviceregistry.h"

#include <new>

#ifdef Q_OS_WIN
// Only what DllMain needs, and no min and max macros over std::min, std::max and their callers.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

extern "C" TAVI_PLUGIN_EXPORT qint32 TAVI_CALL mavCreateServiceInstance(
    const QString& name, QObject* parent, ITaviService** out)
{
    // No exception may cross a C function into a host built by another compiler.
    try {
        const QMap<QString, ServiceFactory> registry = buildServiceRegistry();
        const auto entry = registry.lowerBound(name);
        if (entry == registry.constEnd() || name < entry.key()) {
            return ServiceNotImplemented;
        }
        // Refused before anything is created, where writing through it would crash the host.
        if (!out) {
            return ServiceNullPointer;
        }
        return entry.value()(parent, out);
    } catch (const std::bad_alloc&) {
        return ServiceOutOfMemory;
    }
}

#ifdef Q_OS_WIN
// The library's work runs on the host's threads, except the freeing of large buffers, which it
// hands to Qt's global thread pool (common/largebuffers.h); the pool starts and owns those
// threads. Nothing of the library is kept per thread, so thread notifications would only cost
// every thread of the process, the pool's included, a call into us.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}
#endif
