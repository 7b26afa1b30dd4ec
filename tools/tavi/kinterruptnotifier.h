#pragma once

// Turns SIGINT, SIGTERM and SIGHUP into a Qt signal on the event loop. The handler only
// writes the signal's number to a pipe; everything else happens in the slot that reads it,
// outside the signal context.

#include <QObject>

class QSocketNotifier;

class KInterruptNotifier : public QObject
{
    Q_OBJECT
public:
    explicit KInterruptNotifier(QObject* parent = nullptr);
    ~KInterruptNotifier() override; // restores the previous handlers

    bool isInstalled() const { return m_notifier != nullptr; }

Q_SIGNALS:
    // One emission per signal received: SIGINT, SIGTERM or SIGHUP.
    void interrupted(int signalNumber);

private Q_SLOTS:
    void onReadable();

private:
    QSocketNotifier* m_notifier = nullptr;
};
