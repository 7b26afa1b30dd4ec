#include "nivramanager.h"

// Placeholder until the libcurl transport lands: refuses every request.
class NivraManager::Private
{
};

NivraManager::NivraManager(QObject* parent)
    : QObject(parent)
    , d(new Private)
{
}

NivraManager::~NivraManager() = default;

NivraSerial NivraManager::request(const NivraRequest&)
{
    return NivraSerial();
}

bool NivraManager::abort(const NivraSerial&)
{
    return false;
}

int NivraManager::activeCount() const
{
    return 0;
}

void NivraManager::setExchangeObserver(std::function<void(const NivraExchange&)>)
{
}
