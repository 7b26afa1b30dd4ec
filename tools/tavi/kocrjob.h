#pragma once

// "tavi ocr": recognises pictures into text files through the ZeduService. Each picture is
// a job of its own, one after the other, so each has its own outcome; --batch hands all of
// them to the service as one batch job instead. The service writes into tavi's own temporary
// folder, and tavi puts each text where it belongs only once the whole text is there.

#include "khostjob.h"

#include <QJsonArray>
#include <QTemporaryDir>

#include <memory>

class KOcrJob : public KHostJob
{
    Q_OBJECT
public:
    KOcrJob(const KHostCommand& command, KProgressReporter* reporter, QObject* parent = nullptr);

protected:
    QString serviceName() const override;
    bool prepare(QString& error) override;
    int execute() override;
    int settingsScope() const override;
    int nextStep(bool upload, int from) const override;

private:
    int executeEach();
    int executeBatch();
    QVariantMap optionsFor(int first, int count) const;
    // Where the service writes the text of picture index.
    QString scratchPath(int index) const;
    // Moves the recognised text of picture index to its output; Failed with reason set when
    // the text is missing or could not be written.
    Delivery deliverText(int index, QString& reason);
    void reportPicture(int index, bool written, const QString& reason);
    int finish(int failedJobs, int failedWrites);

    std::unique_ptr<QTemporaryDir> m_scratch;
    QJsonArray m_outputs;
};
