/*
 * Turns each request into a JSON object with its secrets masked, and keeps such objects both in a
 * file and in a bounded queue. The static entry functions need no lock and touch no journal state;
 * a caller adds to what they return and hands it to append. The file and the queue change together
 * under one mutex, but only the queue is bounded, so the file can hold entries that entries() no
 * longer gives.
 */
#include "journal.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>

#include <httplib.h>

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
    // Compact JSON holds no raw line break, so each entry stays one line of the file.
    const QByteArray line = QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n';
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without an open file the entry is still kept in memory.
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
    // The file was opened for appending, so the next entry lands at the start of the emptied file.
    if (m_file.isOpen())
        m_file.resize(0);
}

QJsonObject Journal::entry(Service service, Endpoint endpoint, const httplib::Request& req,
    std::int64_t bodySize, const QByteArray& bodySha256)
{
    QJsonObject headers;
    for (const auto& h : req.headers) {
        const QString name = QString::fromStdString(h.first);
        QString value = QString::fromStdString(h.second);
        const QString lower = name.toLower();
        if (lower == QLatin1String("authorization")) {
            // Just the last of exactly three parts is masked: "a:b:c" becomes "a:b:<redacted>".
            // With any other count it is unclear which part is secret, so the whole value goes.
            const QStringList parts = value.split(QLatin1Char(':'));
            value = parts.size() == 3
                ? parts.at(0) + QLatin1Char(':') + parts.at(1) + QStringLiteral(":<redacted>")
                : QStringLiteral("<redacted>");
        } else if (lower == QLatin1String("token") || lower == QLatin1String("cookie")) {
            value = QStringLiteral("<redacted>");
        }
        // A repeated header comes as several pairs, while a JSON object has one value per name:
        // "x" and "y" are joined as "x, y".
        if (headers.contains(name))
            value = headers.value(name).toString() + QStringLiteral(", ") + value;
        headers.insert(name, value);
    }
    const size_t q = req.target.find('?');
    return QJsonObject {
        { "time", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) },
        { "service", serviceName(service) },
        { "endpoint", endpointName(endpoint) },
        { "method", QString::fromStdString(req.method) },
        { "path", QString::fromStdString(req.path) },
        { "query",
            q == std::string::npos ? QString() : QString::fromStdString(req.target.substr(q + 1)) },
        { "headers", headers },
        { "bodySize", qint64(bodySize) },
        { "bodySha256", QString::fromLatin1(bodySha256) },
        { "remotePort", req.remote_port },
    };
}

QJsonObject Journal::entry(Service service, Endpoint endpoint, const httplib::Request& req)
{
    const QByteArray sha
        = QCryptographicHash::hash(QByteArray::fromStdString(req.body), QCryptographicHash::Sha256)
              .toHex();
    return entry(service, endpoint, req, std::int64_t(req.body.size()), sha);
}
