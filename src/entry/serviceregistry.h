#pragma once

// The names under which mavCreateServiceInstance creates services, each with its factory.
// Built afresh for every call and discarded after it; nothing here is global state.

#include "common/itaviservice.h"

#include <QMap>
#include <QString>

class QObject;

// Creates one service, stores its interface through out and returns an HRESULT-style code.
using ServiceFactory = qint32 (*)(QObject* parent, ITaviService** out);

// Exact, case-sensitive names, ordered by QString's operator<.
QMap<QString, ServiceFactory> buildServiceRegistry();

// Factory of "TaviService": a TaviServiceImpl owned by parent.
qint32 createTaviService(QObject* parent, ITaviService** out);
