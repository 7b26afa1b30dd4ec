/*
 * Keeps what the caller passes without checking or encoding it, and turns the method value into
 * its HTTP verb.
 */
#include "nivrarequest.h"

// Body and settings are not parameters: until setSettings() is called, getSettings() returns null,
// and the provider stays default-constructed until setProvider().
NivraRequest::NivraRequest(const QString& callerId, const QString& callerTag, const QString& name,
                           const QUrl& url, NivraMethod method, const QString& contentType,
                           const QString& extra, const QVariantMap& headers,
                           const QVariantMap& params, Priority priority)
    : m_callerId(callerId)
    , m_callerTag(callerTag)
    , m_name(name)
    , m_url(url)
    , m_method(method)
    , m_contentType(contentType)
    , m_extra(extra)
    , m_headers(headers)
    , m_params(params)
    , m_priority(priority)
{
}

void NivraRequest::setProvider(const NivraDataProvider& provider)
{
    m_provider = provider;
}

QString NivraRequest::getMethodString() const
{
    switch (m_method) {
    case NivraMethodGet:
        return QStringLiteral("GET");
    case NivraMethodPut:
        return QStringLiteral("PUT");
    case NivraMethodPost:
        return QStringLiteral("POST");
    case NivraMethodDelete:
        return QStringLiteral("DELETE");
    }
    // Reached by a method value that no case names; the result is a null string, not a fallback
    // verb.
    return QString();
}
