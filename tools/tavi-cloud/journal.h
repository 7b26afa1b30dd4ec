#pragma once

// The record of every request the services and the storage received: appended as JSON lines to
// a file in the state folder and kept (bounded) in memory for the control endpoint.

#include "cloudreply.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <mutex>

namespace httplib {
struct Request;
} // namespace httplib

class Journal
{
public:
    explicit Journal(int maxEntries);

    // What the journal records of a request as it arrives, secrets redacted; the outcome
    // ("status", "verdict", "code", ...) is added as it is answered.
    static QJsonObject entry(Service service, Endpoint endpoint, const httplib::Request& req,
        std::int64_t bodySize, const QByteArray& bodySha256);
    // The same for a request whose body was read whole.
    static QJsonObject entry(Service service, Endpoint endpoint, const httplib::Request& req);

    bool open(const QString& path, QString* error);
    void append(const QJsonObject& entry);
    QJsonArray entries() const;
    void clear();

private:
    const int m_maxEntries;
    mutable std::mutex m_mutex;
    QFile m_file;
    std::deque<QJsonObject> m_entries;
};
