#pragma once

// The outcome of one request: status (0 when no HTTP response arrived), transfer error,
// body, and the serial and request it answers. Also carried, with the bytes so far, by the
// progress signals.

#include "nivraglobal.h"
#include "nivrarequest.h"
#include "nivraserial.h"

#include <QByteArray>
#include <QList>
#include <QPair>

class NIVRA_EXPORT NivraReply
{
public:
    NivraReply() = default;
    NivraReply(const NivraSerial& serial, const NivraRequest& request);

    NivraError getError() const { return m_error; }
    int getHTTPStatusCode() const { return m_status; }
    const QByteArray& getData() const { return m_data; }
    const NivraSerial& getSerial() const { return m_serial; }
    const NivraRequest& getRequest() const { return m_request; }

    // Response headers in arrival order (names as the peer sent them).
    const QList<QPair<QByteArray, QByteArray>>& getResponseHeaders() const { return m_headers; }
    // Text of the transfer failure, empty when there was none.
    const QString& getErrorString() const { return m_errorString; }
    // Milliseconds from sending to the end of the reply.
    qint64 getElapsedMs() const { return m_elapsedMs; }

    void setError(NivraError error, const QString& text);
    void setHTTPStatusCode(int status) { m_status = status; }
    void setData(const QByteArray& data) { m_data = data; }
    void setResponseHeaders(const QList<QPair<QByteArray, QByteArray>>& headers) { m_headers = headers; }
    void setElapsedMs(qint64 ms) { m_elapsedMs = ms; }

private:
    NivraSerial m_serial;
    NivraRequest m_request;
    NivraError m_error = NivraNoError;
    QString m_errorString;
    int m_status = 0;
    QByteArray m_data;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    qint64 m_elapsedMs = 0;
};
