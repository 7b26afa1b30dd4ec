#pragma once

// "tavi translate": sends one document (a file, or standard input for "-") to the
// TaviService and writes the translation, and the recognised text when the service returns
// one, to the chosen output.

#include "khostjob.h"

#include <QByteArray>

class KTranslateJob : public KHostJob
{
    Q_OBJECT
public:
    KTranslateJob(
        const KHostCommand& command, KProgressReporter* reporter, QObject* parent = nullptr);

protected:
    QString serviceName() const override;
    bool prepare(QString& error) override;
    int execute() override;
    int settingsScope() const override;
    int nextStep(bool upload, int from) const override;

private:
    int complete(const ST_ReplayData& record);

    QByteArray m_document;
};
