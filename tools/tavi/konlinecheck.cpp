/*
 * Sends one token request and waits for it on a local event loop, then turns the reply into an
 * Outcome of text lines and JSON. Either the reply or a signal ends the loop, and the answered
 * flag tells the two apart afterwards. An observer runs alongside and keeps a copy of the HTTP
 * exchange, which supplies the URL, the elapsed time and the details for explaining a failure.
 */
#include "konlinecheck.h"

#include "kinterruptnotifier.h"
#include "kredactor.h"
#include "kreplayformatter.h"

#include "request/krequesttavimanager.h"

#include <nivramanager.h>

#include <QEventLoop>
#include <QUrl>

#include <memory>

KOnlineCheck::Outcome KOnlineCheck::run(const KHostCommand& command)
{
    Outcome outcome;
    replayDataMetaTypeId();
    KRequestTaviManager requests(nullptr);
    requests.setCallerId(command.callerId);
    requests.setCallerTag(command.callerTag);
    requests.setSessionId(command.sessionId);

    std::unique_ptr<NivraExchange> exchange;
    // The observer holds a reference to the local exchange, so it has to be cleared on each path
    // before run() returns. A later exchange replaces an earlier one.
    NivraManager::setExchangeObserver([&exchange](const NivraExchange& seen) {
        exchange.reset(new NivraExchange(seen));
        KRedactor::addSecretsOfUrl(seen.url);
    });
    QEventLoop loop;
    ST_ReplayData record;
    bool answered = false;
    QObject::connect(&requests, &KRequestTaviManager::sigGetToken, &loop,
        [&](const NivraSerial&, const ST_ReplayData& replayData) {
            record = replayData;
            answered = true;
            loop.quit();
        });
    KInterruptNotifier interrupts;
    QObject::connect(&interrupts, &KInterruptNotifier::interrupted, &loop, [&](int signalNumber) {
        outcome.signalNumber = signalNumber;
        loop.quit();
    });
    const NivraSerial serial = requests.getToken();
    // Without a valid serial the loop is not entered, as only a reply or a signal would end it.
    if (!serial.isValid()) {
        outcome.lines << QStringLiteral("online: the token request could not be sent (the base "
                                        "URL or the key pair is unusable; see above)");
        outcome.json = QJsonObject { { QStringLiteral("ok"), false },
            { QStringLiteral("problem"), outcome.lines.first() } };
        NivraManager::setExchangeObserver({});
        return outcome;
    }
    loop.exec();
    NivraManager::setExchangeObserver({});
    // A signal ended the wait while the request was still under way, so it is aborted here.
    if (!answered) {
        requests.abortRequest(serial);
        outcome.lines << QStringLiteral("online: the token request was abandoned on a signal");
        outcome.json = QJsonObject { { QStringLiteral("ok"), false },
            { QStringLiteral("problem"), outcome.lines.first() } };
        return outcome;
    }

    const QString token = record.data.toString();
    // Registered before the record is formatted, so that the redactor already knows the token.
    KRedactor::addSecret(token);
    const QString url = exchange
        ? KReplayFormatter::redactUrl(exchange->url)
        : KReplayFormatter::redactUrl(record.requestInfo.toJsonObject().value("url").toString());
    // A success code with an empty token still counts as a failure.
    outcome.ok = record.resultCode == ResultSuccess && !token.isEmpty();
    outcome.json = KReplayFormatter::recordToJson(record, exchange.get());
    outcome.json.insert(QStringLiteral("ok"), outcome.ok);
    if (outcome.ok) {
        outcome.lines << QStringLiteral("online: GET %1 answered with a token in %2 ms: the "
                                        "service accepts the key pair and the session")
                             .arg(url)
                             .arg(exchange ? exchange->elapsedMs : 0);
        return outcome;
    }
    outcome.lines << QStringLiteral("online: the token request GET %1 failed").arg(url);
    const QStringList why = KReplayFormatter::explainFailure(record, exchange.get());
    for (const QString& line : why) {
        outcome.lines << QStringLiteral("  ") + line;
    }
    return outcome;
}
