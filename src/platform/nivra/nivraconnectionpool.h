#pragma once

// The libcurl multi handle of one thread, shared by every NivraManager living on it, so that a
// new manager reuses the thread's open connections, TLS sessions, DNS answers and parsed CA
// store. The pool drives the sockets and timers; each manager keeps its own transfers.

#include "nivratrust.h"
#include "nivraurlplans.h"

#include <QObject>
#include <QTimer>

#include <curl/curl.h>

#include <QByteArray>

#include <deque>
#include <map>
#include <memory>
#include <vector>

class NivraConnectionPool
{
public:
    // What a manager does with what libcurl reported for one of its transfers. Either call may
    // destroy any manager, the caller's included.
    class Client
    {
    public:
        virtual void emitProgress(quint64 id) = 0;
        virtual void finish(quint64 id, CURLcode result) = 0;
        // A transfer that waited for its turn has been handed to libcurl: its stall time
        // begins now.
        virtual void started(quint64 id) = 0;

    protected:
        ~Client() = default;
    };

    // The pool of the calling thread, made on first use. The thread holds it until it ends;
    // each manager holds it as long as it lives.
    static std::shared_ptr<NivraConnectionPool> forCurrentThread();

    NivraConnectionPool();
    ~NivraConnectionPool();
    NivraConnectionPool(const NivraConnectionPool&) = delete;
    NivraConnectionPool& operator=(const NivraConnectionPool&) = delete;

    // A manager begins or ends using the pool. With no manager left, idle connections stay
    // open for a while for the next one, then close.
    void attach();
    void detach();

    // Starts transfer id of owner on the thread's multi handle; false when libcurl refused.
    // origin ("scheme://host:port") counts the transfers under way to one server: beyond
    // kTransfersPerOrigin the transfer waits, in order, for one of them to end, so that many
    // jobs at once share a few connections instead of each paying a TLS handshake.
    bool add(CURL* easy, Client* owner, quint64 id, const QByteArray& origin);
    // Ends the transfer without a report, or takes it out of the wait. Other transfers and the
    // pooled connections stay.
    void remove(CURL* easy, quint64 id);
    // True while the transfer waits for another to the same origin to end: it has sent
    // nothing yet, and its stall time has not begun.
    bool isWaiting(CURL* easy) const;
    static constexpr int kTransfersPerOrigin = 6;

    // The thread's transfers move at most kBytesPerPass between two passes of the event loop,
    // whatever the peers' speed: a socket that always holds more would otherwise keep a pass
    // going for as long as libcurl reads (tens of MiB, tens of ms). A transfer's callback asks
    // before it takes bytes; when the answer is no, the transfer is paused and goes on in a
    // later pass.
    bool mayMove(CURL* easy);
    void moved(qint64 bytes) { m_movedBytes += bytes; }
    static constexpr qint64 kBytesPerPass = 2 * 1024 * 1024;

    // The trust kept for the thread's new TLS connections.
    NivraTrust& trust();
    // What the thread's URLs come to.
    NivraUrlPlans& urls() { return m_urls; }

    // How long connections stay open once the last manager of the thread is gone.
    static constexpr int kIdleCloseMs = 60000;

private:
    struct SocketWatch;

    bool ensureMulti();
    void closeAll();
    void socketAction(curl_socket_t socket, int events);
    void kick();
    // libcurl's finished transfers, appended to m_ended.
    void collectEnded();
    void timerFired();
    void armFor(qint64 leftNs);
    static qint64 steadyNs();
    void dispatch();
    void resumePaused();

    SocketWatch* watchFor(curl_socket_t socket);

    static int onSocket(CURL* easy, curl_socket_t socket, int what, void* userp, void* socketp);
    static curl_socket_t onOpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
    static int onCloseSocket(void* clientp, curl_socket_t socket);
    static int onTimer(CURLM* multi, long timeoutMs, void* userp);

    CURLM* m_multi = nullptr;
    CURLSH* m_share = nullptr;
    int m_clients = 0;
    // Parent and connection context of the socket notifiers.
    QObject m_context;
    // libcurl's deadline (steady clock, ns; -1: none), the one m_curlTimer is armed for, and
    // a zero timer for "due now".
    qint64 m_dueNs = -1;
    qint64 m_armedNs = -1;
    QTimer m_curlTimer;
    QTimer m_nowTimer;
    // Inside a call into libcurl, which may not be entered again; adding a transfer that is
    // started at once.
    bool m_inCurl = false;
    bool m_kicking = false;
    // Transfers that ended outside a dispatch(): during a kick, or refused by libcurl when
    // their turn came (reported as out of memory). The next dispatch() reports them, in order,
    // before what libcurl tells it.
    std::vector<std::pair<CURL*, CURLcode>> m_ended;
    QTimer m_idleTimer;
    QTimer m_resumeTimer;
    qint64 m_movedBytes = 0;
    std::vector<CURL*> m_paused;
    std::map<quint64, Client*> m_owners;
    std::map<CURL*, quint64> m_ids;
    // Per origin: the transfers handed to libcurl, and those waiting for their turn.
    struct Origin
    {
        int running = 0;
        std::deque<CURL*> waiting;
    };
    std::map<QByteArray, Origin> m_origins;
    std::map<CURL*, QByteArray> m_originOf;
    bool startHandle(CURL* easy);
    void startWaiting(const QByteArray& origin);
    std::map<curl_socket_t, SocketWatch*> m_sockets;
    std::unique_ptr<NivraTrust> m_trust;
    NivraUrlPlans m_urls;
};
