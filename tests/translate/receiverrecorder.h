#pragma once

// A host receiver that records every callback in arrival order; hooks let a test act from
// inside a callback, as a host that starts its next job or cancels from there would.

#include <common/st_replaydata.h>

#include <QList>
#include <QObject>
#include <QStringList>

#include <functional>

class ReceiverRecorder : public QObject
{
    Q_OBJECT
public:
    explicit ReceiverRecorder(QObject* parent = nullptr) : QObject(parent) { }

    QStringList events; // "progress 5", "finished", "error", "cancelFinished"
    QList<int> progress;
    QList<ST_ReplayData> records; // of "onFinished" and "onError"
    std::function<void(const QString& terminal)> onTerminal;
    std::function<void(int value)> onProgressHook;

    int terminalCount() const
    {
        return events.count(QStringLiteral("finished")) + events.count(QStringLiteral("error"))
            + events.count(QStringLiteral("cancelFinished"));
    }
    QString lastEvent() const { return events.isEmpty() ? QString() : events.last(); }

public Q_SLOTS:
    void onProgress(int value)
    {
        progress.append(value);
        events.append(QStringLiteral("progress %1").arg(value));
        if (onProgressHook) {
            onProgressHook(value);
        }
    }
    void onFinished(ST_ReplayData data) { terminal(QStringLiteral("finished"), &data); }
    void onError(ST_ReplayData data) { terminal(QStringLiteral("error"), &data); }
    void onCancelFinished() { terminal(QStringLiteral("cancelFinished"), nullptr); }

private:
    void terminal(const QString& name, const ST_ReplayData* data)
    {
        events.append(name);
        if (data) {
            records.append(*data);
        }
        if (onTerminal) {
            onTerminal(name);
        }
    }
};
