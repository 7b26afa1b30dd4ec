#pragma once

// The record of every request the services and the storage received: appended as JSON lines to
// a file in the state folder and kept (bounded) in memory for the control endpoint.

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <deque>
#include <mutex>

class Journal
{
public:
    explicit Journal(int maxEntries);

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
