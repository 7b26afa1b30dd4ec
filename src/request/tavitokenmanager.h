#pragma once

// The process-wide cache of the last access token any service received, valid for 24 hours
// after it was stored. Services consult it to skip the token request of a new job.

#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QString>

class TaviTokenManager : public QObject
{
    Q_OBJECT
public:
    static TaviTokenManager* instance();

    // The token, or an empty string once its 24 hours have run out (the token is then erased).
    QString currentToken();
    // Stores the token (an empty one too) and starts a new 24-hour period.
    void setToken(const QString& token);

    // How long a stored token stays valid; 24 hours unless a test shortens it.
    void setValidityPeriod(qint64 ms);

private:
    TaviTokenManager();

    // Services on different threads share the cache, so every access holds the lock, and
    // expiry is read from a monotonic timestamp rather than a timer tied to one thread's loop.
    QMutex mutex;
    QElapsedTimer storedAt; // invalid until the first setToken
    qint64 validityMs;
    QString cachedToken;
};
