#pragma once

// One HTTP request as the caller describes it: identity, name, URL, method, headers, query
// parameters and an optional body. A plain value; NivraManager copies what it sends.

#include "nivradataprovider.h"
#include "nivraglobal.h"
#include "nivrasettings.h"

#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <optional>

class NIVRA_EXPORT NivraRequest
{
public:
    NivraRequest() = default;
    // headers: name -> value string, sent as given. contentType is sent as Content-Type only
    // when headers hold none. params: name -> value, appended to the URL query byte for
    // byte (values arrive already percent-encoded). extra is carried but not sent.
    NivraRequest(const QString& callerId, const QString& callerTag, const QString& name,
        const QUrl& url, NivraMethod method, const QString& contentType, const QString& extra,
        const QVariantMap& headers, const QVariantMap& params, Priority priority);

    void setProvider(const NivraDataProvider& provider);
    // The client's settings as the caller read them for this request; without them the
    // manager reads its own.
    void setSettings(const NivraSettings& settings) { m_settings = settings; }
    const NivraSettings* getSettings() const { return m_settings ? &*m_settings : nullptr; }
    // The manager records the URL it sent, parameters included, in the reply's copy.
    void setUrl(const QUrl& url) { m_url = url; }

    const QUrl& getUrl() const { return m_url; }
    // "GET", "PUT", "POST" or "DELETE".
    QString getMethodString() const;

    NivraMethod getMethod() const { return m_method; }
    const QString& getCallerId() const { return m_callerId; }
    const QString& getCallerTag() const { return m_callerTag; }
    const QString& getName() const { return m_name; }
    const QString& getContentType() const { return m_contentType; }
    const QString& getExtra() const { return m_extra; }
    const QVariantMap& getHeaders() const { return m_headers; }
    const QVariantMap& getParams() const { return m_params; }
    Priority getPriority() const { return m_priority; }
    const QByteArray& getBody() const { return m_provider.data(); }

private:
    QString m_callerId;
    QString m_callerTag;
    QString m_name;
    QUrl m_url;
    NivraMethod m_method = NivraMethodGet;
    QString m_contentType;
    QString m_extra;
    QVariantMap m_headers;
    QVariantMap m_params;
    Priority m_priority = PriorityNormal;
    NivraDataProvider m_provider;
    std::optional<NivraSettings> m_settings;
};
