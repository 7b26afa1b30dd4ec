#pragma once

// The plug-in's only exported function: creates the service registered under name and hands
// its interface to the host. Unmangled, C linkage, an HRESULT-style 32-bit result.

#include "itaviservice.h"

#include <QString>
#include <QtGlobal>

#if defined(TAVI_PLUGIN_BUILDING)
#define TAVI_PLUGIN_EXPORT Q_DECL_EXPORT
#else
#define TAVI_PLUGIN_EXPORT Q_DECL_IMPORT
#endif

class QObject;

enum ServiceResult : qint32 {
    ServiceOk = 0,
    ServiceNotImplemented = static_cast<qint32>(0x80004001u), // no service of that name
    ServiceNullPointer = static_cast<qint32>(0x80004003u), // no storage for the interface
    ServiceOutOfMemory = static_cast<qint32>(0x8007000Eu), // memory ran out; nothing created
};

// The host calls it as a __cdecl function. Spelled out on Windows, where a compiler set to
// another default convention (/Gz, /Gr) would otherwise change the stack protocol and, with
// __stdcall, the exported name (taviplugin.def fixes the name as well).
#ifdef Q_OS_WIN
#define TAVI_CALL __cdecl
#else
#define TAVI_CALL
#endif

// parent owns a created "TaviService"; out receives the interface and is left untouched on
// any failure.
extern "C" TAVI_PLUGIN_EXPORT qint32 TAVI_CALL mavCreateServiceInstance(
    const QString& name, QObject* parent, ITaviService** out);

// The factory's type, for a host that loads the plug-in at run time and resolves the function
// by name ("mavCreateServiceInstance").
using MavCreateServiceInstanceFunction
    = qint32(TAVI_CALL*)(const QString&, QObject*, ITaviService**);
