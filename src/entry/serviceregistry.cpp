/*
 * Ties each service name to the function that creates it, so the entry point only looks up a name
 * and calls the result.
 */
#include "serviceregistry.h"

#include "ocr/ocrtaviserviceimpl.h"
#include "translate/taviserviceimpl.h"

// out must not be null: it is written unchecked, and mavCreateServiceInstance tests it before
// calling.
qint32 createTaviService(QObject* parent, ITaviService** out)
{
    *out = new TaviServiceImpl(parent);
    return 0;
}

QMap<QString, ServiceFactory> buildServiceRegistry()
{
    QMap<QString, ServiceFactory> registry;
    registry.insert(QStringLiteral("TaviService"), &createTaviService);
    registry.insert(QStringLiteral("ZeduService"), &createZeduService);
    return registry;
}
