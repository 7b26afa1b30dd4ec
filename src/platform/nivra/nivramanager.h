#pragma once

// Sends HTTP(S) requests on the event loop of the thread that creates it and reports each reply
// by signal. All managers of a thread share one connection cache (with its TLS sessions, DNS
// answers and CA store), so a new manager reuses the connections of earlier ones; each manager
// still aborts and ends only its own transfers. Never blocks, starts no thread, and reports
// nothing from inside request() or abort().

#include "nivraglobal.h"
#include "nivrareply.h"
#include "nivrarequest.h"
#include "nivraserial.h"

#include <QObject>

#include <functional>
#include <memory>

// What an observer learns of each finished exchange; secrets are already redacted.
struct NivraExchange
{
    QString name;
    QString method;
    QString url;
    QList<QPair<QString, QString>> requestHeaders; // Authorization, token, cookie redacted
    qint64 bytesSent = 0;
    qint64 bytesReceived = 0;
    int status = 0;
    NivraError error = NivraNoError;
    QString errorString;
    qint64 elapsedMs = 0;
};

// What a progress observer learns of a transfer under way, as libcurl counts it.
struct NivraTransferProgress
{
    QString name;
    QString method;
    bool upload = false; // the request body going out; false: the reply coming in
    qint64 now = 0;
    qint64 total = 0; // 0 while unknown
    double bytesPerSecond = 0;
};

class NIVRA_EXPORT NivraManager : public QObject
{
    Q_OBJECT
public:
    explicit NivraManager(QObject* parent = nullptr);
    ~NivraManager() override;

    // Starts the request and returns its serial; an invalid serial means nothing was sent
    // (a URL that is neither https nor http to a loopback host, a header holding CR, LF or
    // NUL, or a failure to set up the transfer). The request may be destroyed on return.
    NivraSerial request(const NivraRequest& request);
    // Ends the transfer; an aborted request is never reported through finished(). Returns
    // false for a serial that is unknown or already finished.
    bool abort(const NivraSerial& serial);

    // Number of transfers under way.
    int activeCount() const;

    // A process-wide observer of finished exchanges, for a host's diagnostics (the command
    // line host's --verbose). Pass an empty function to remove it.
    static void setExchangeObserver(std::function<void(const NivraExchange&)> observer);
    // A process-wide observer of every manager's upload and download progress, called just
    // before the progress signals; the host sees the bytes of requests it did not send.
    static void setProgressObserver(std::function<void(const NivraTransferProgress&)> observer);

Q_SIGNALS:
    void finished(const NivraReply& reply);
    void downloadProgress(const NivraReply& reply, double speed, qint64 bytesReceived,
                          qint64 bytesTotal);
    void uploadProgress(const NivraReply& reply, double speed, qint64 bytesSent,
                        qint64 bytesTotal);

private:
    class Private;
    std::unique_ptr<Private> d;
};
