#pragma once

// "tavi translate": sends one document to the TaviService and writes the translation (and
// the recognised text, when the service returns one) next to it.

#include "khostjob.h"

class KTranslateJob : public KHostJob
{
    Q_OBJECT
public:
    KTranslateJob(
        const KHostCommand& command, KProgressReporter* reporter, QObject* parent = nullptr);

protected:
    QString serviceName() const override;
    bool prepare(QVariantMap& options, QString& error) override;
    int complete(const ST_ReplayData& record) override;
    QString startHint() const override;
};
