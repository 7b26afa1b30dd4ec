/*
 * Keeps one process-wide token holder and uses a single-shot timer to decide whether the stored
 * token still counts. Storing restarts the timer; reading checks it and erases the token once the
 * timer has stopped, so expiry takes effect at the next read.
 */
#include "tavitokenmanager.h"

#include <QMutex>
#include <QMutexLocker>
#include <QTimer>

#include <atomic>

namespace {
// 86,400,000 ms, which still fits a 32-bit int.
constexpr int kValidityMs = 24 * 60 * 60 * 1000;

std::atomic<TaviTokenManager*> s_instance { nullptr };

QMutex& creationMutex()
{
    static QMutex mutex;
    return mutex;
}
} // namespace

TaviTokenManager* TaviTokenManager::instance()
{
    QMutex& mutex = creationMutex();
    if (TaviTokenManager* existing = s_instance.load(std::memory_order_acquire)) {
        return existing;
    }
    QMutexLocker lock(&mutex);
    // Another thread may have created the object while this one waited for the lock, hence the
    // second look.
    if (!s_instance.load(std::memory_order_relaxed)) {
        // Lives until the process ends, like the host's own singletons.
        s_instance.store(new TaviTokenManager, std::memory_order_release);
    }
    return s_instance.load(std::memory_order_relaxed);
}

TaviTokenManager::TaviTokenManager()
    : QObject(nullptr)
    , validityTimer(new QTimer(this))
{
    validityTimer->setInterval(kValidityMs);
    validityTimer->setSingleShot(true);
}

QString TaviTokenManager::currentToken()
{
    if (!validityTimer->isActive()) {
        cachedToken.clear();
    }
    return cachedToken;
}

void TaviTokenManager::setToken(const QString& token)
{
    cachedToken = token;
    if (validityTimer->isActive()) {
        validityTimer->stop();
    }
    validityTimer->start();
}
