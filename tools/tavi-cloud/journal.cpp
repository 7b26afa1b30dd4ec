#include "journal.h"

#include <QJsonDocument>

Journal::Journal(int maxEntries) : m_maxEntries(maxEntries) { }

bool Journal::open(const QString& path, QString* error)
{
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, m_file.errorString());
        return false;
    }
    return true;
}

void Journal::append(const QJsonObject& entry)
{
    const QByteArray line = QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n';
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file.isOpen()) {
        m_file.write(line);
        m_file.flush();
    }
    m_entries.push_back(entry);
    while (int(m_entries.size()) > m_maxEntries)
        m_entries.pop_front();
}

QJsonArray Journal::entries() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QJsonArray array;
    for (const QJsonObject& entry : m_entries)
        array.append(entry);
    return array;
}

void Journal::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
    if (m_file.isOpen())
        m_file.resize(0);
}
