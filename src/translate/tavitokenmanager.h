#pragma once

// The process-wide cache of the last access token any service received, valid for 24 hours
// after it was stored. Services consult it to skip the token request of a new job.

#include <QObject>
#include <QString>

class QTimer;

class TaviTokenManager : public QObject
{
    Q_OBJECT
public:
    static TaviTokenManager* instance();

    // The token, or an empty string once its 24 hours have run out (the token is then erased).
    QString currentToken();
    // Stores the token (an empty one too) and starts a new 24-hour period.
    void setToken(const QString& token);

private:
    TaviTokenManager();

    // Only whether it is still active matters; its timeout is connected to nothing.
    QTimer* validityTimer;
    QString cachedToken;
};
