#pragma once

// Turns SIGINT into a Qt signal on the event loop. The handler only writes one byte to a
// pipe; everything else happens in the slot that reads it, outside the signal context.

#include <QObject>

class QSocketNotifier;

class KInterruptNotifier : public QObject
{
    Q_OBJECT
public:
    explicit KInterruptNotifier(QObject* parent = nullptr);
    ~KInterruptNotifier() override; // restores the previous handler

    bool isInstalled() const { return m_notifier != nullptr; }

Q_SIGNALS:
    void interrupted();

private Q_SLOTS:
    void onReadable();

private:
    QSocketNotifier* m_notifier = nullptr;
};
