#pragma once

// What the two whole-job fuzz targets share: the host's receiver that counts terminal calls,
// the fuzzed reply records emitted in place of the network, and the settings that point the
// services at a closed port.

#include <common/st_replaydata.h>
#include <kpluginssettings.h>
#include <request/krequesttavimanager.h>

#include <QObject>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>

[[noreturn]] inline void fail(const char* what, int expected, int received)
{
    std::fprintf(stderr, "%s: %d terminal calls owed, %d received\n", what, expected, received);
    std::abort();
}

class Receiver : public QObject
{
    Q_OBJECT
public:
    int terminals = 0;
    bool insideHostCall = false;
    bool calledInside = false;
    // Set by the target before a delivery: the next terminal call starts this from its handler.
    std::function<void()> startInside;

public Q_SLOTS:
    void onProgress(int) { calledInside |= insideHostCall; }
    void onFinished(const ST_ReplayData&) { terminal(); }
    void onError(const ST_ReplayData&) { terminal(); }
    void onCancelFinished() { terminal(); }

private:
    void terminal()
    {
        ++terminals;
        calledInside |= insideHostCall;
        if (startInside) {
            const std::function<void()> start = std::move(startInside);
            startInside = nullptr;
            start();
        }
    }
};

// The request manager's step signals, by request kind.
inline const char* const kSignals[] = { "sigGetToken", "sigUploadLink", "sigUploadLinkV2",
    "sigUpload", "sigDownload", "sigCommit", "sigQuery", "sigCancel" };

// A reply record for a request of kind: a result code, status and error of any kind, and no
// data, random bytes or one of the payloads (good ones among them, so that jobs get far).
template <size_t N>
ST_ReplayData fuzzedRecord(FuzzedDataProvider& in, int kind, const char* const (&payloads)[N])
{
    ST_ReplayData record;
    static const int codes[] = { 0, 0, 0, -1, -3, 403, 1001 };
    record.resultCode = codes[in.ConsumeIntegralInRange<size_t>(0, std::size(codes) - 1)];
    record.httpStatus = in.ConsumeBool() ? 200 : in.ConsumeIntegralInRange(0, 600);
    record.networkError = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange(0, 99);
    if (in.ConsumeBool())
        record.message = QString::fromStdString(in.ConsumeRandomLengthString(20));
    const int shape = in.ConsumeIntegralInRange(0, 3);
    if (shape == 0)
        return record; // no data
    if (kind == GetToken || kind == Commit || kind == Cancel) {
        record.data = QString::fromStdString(in.ConsumeRandomLengthString(16));
    } else if (kind == Download) {
        record.data = QByteArray::fromStdString(in.ConsumeRandomLengthString(64));
    } else if (shape == 1) {
        record.data = QByteArray::fromStdString(in.ConsumeRandomLengthString(200));
    } else {
        record.data = QByteArray(payloads[in.ConsumeIntegralInRange<size_t>(0, N - 1)]);
    }
    return record;
}

// The plug-in settings for a fuzz run: the service's base URL (baseUrlKey) a closed port, so
// nothing would answer even if a transfer ran, and a key pair.
inline void configureClosedCloud(const QString& baseUrlKey)
{
    KPluginsSettings settings;
    settings.beginGroup(QStringLiteral("taviservice"));
    settings.setValue(baseUrlKey, QStringLiteral("http://127.0.0.1:1"));
    settings.setValue(QStringLiteral("accessKeyId"), QStringLiteral("fuzz-key"));
    settings.setValue(QStringLiteral("secretKey"), QStringLiteral("fuzz-secret"));
    settings.endGroup();
    settings.sync();
}
