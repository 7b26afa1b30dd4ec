#pragma once

// "tavi ocr": recognises pictures into text files through the ZeduService, all pictures as
// one batch job, and tells which output files the batch actually wrote.

#include "khostjob.h"

#include <QDateTime>
#include <QVector>

class KOcrJob : public KHostJob
{
    Q_OBJECT
public:
    KOcrJob(const KHostCommand& command, KProgressReporter* reporter, QObject* parent = nullptr);

protected:
    QString serviceName() const override;
    bool prepare(QVariantMap& options, QString& error) override;
    int complete(const ST_ReplayData& record) override;
    void afterFailure(const ST_ReplayData& record) override;
    QString startHint() const override;

private:
    // The service reports only the batch's last picture, so an output that did not change
    // is how a failed picture earlier in the batch shows.
    struct OutputState
    {
        bool existed = false;
        QDateTime modified;
        qint64 size = -1;
    };
    static OutputState stateOf(const QString& path);
    bool wasWritten(int index) const;

    QVector<OutputState> m_before;
};
