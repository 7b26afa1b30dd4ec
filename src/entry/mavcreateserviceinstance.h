#pragma once

// The plug-in's only exported function: creates the service registered under name and hands
// its interface to the host. Unmangled, C linkage, an HRESULT-style 32-bit result.

#include "common/itaviservice.h"

#include <QString>
#include <QtGlobal>

class QObject;

enum ServiceResult : qint32 {
    ServiceOk = 0,
    ServiceNotImplemented = static_cast<qint32>(0x80004001u), // no service of that name
    ServiceNullPointer = static_cast<qint32>(0x80004003u), // no storage for the interface
};

// parent owns a created "TaviService"; out receives the interface and is left untouched on
// any failure.
extern "C" Q_DECL_EXPORT qint32 mavCreateServiceInstance(
    const QString& name, QObject* parent, ITaviService** out);
