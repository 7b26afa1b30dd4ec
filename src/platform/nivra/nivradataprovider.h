#pragma once

// The body of a request. Holds the caller's bytes by implicit sharing, so the body costs no
// copy and outlives both the provider and the request it was attached to.

#include "nivraglobal.h"

#include <QByteArray>

class NIVRA_EXPORT NivraDataProvider
{
public:
    NivraDataProvider() = default;
    explicit NivraDataProvider(const QByteArray& data) : m_data(data) {}

    const QByteArray& data() const { return m_data; }

private:
    QByteArray m_data;
};
