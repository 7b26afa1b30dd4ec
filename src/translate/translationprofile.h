#pragma once

// The translation service's part of the cloud-job pipeline: the query's progress placed on
// 40..80, and the result fetched as one or two files (the recognised text first, then the
// translation) into the map the host receives.

#include "request/cloudjob.h"

#include <QString>

class TranslationProfile : public CloudJobProfile
{
public:
    ReplyFields queryFields() const override;
    int queryProgress(int cloudProgress) const override;
    // The cancel leaves the timer running: should it fire first, its query replaces the cancel
    // request as the job's current one, and the cancel reply then carries -2.
    bool pollsWhileCancelling() const override;
    void reset() override;
    void queryDone(CloudJob& job, const QJsonObject& state) override;
    void downloaded(CloudJob& job, const ST_ReplayData& reply) override;

private:
    QString m_pendingUrl; // the translation, while the recognised text downloads first
    int m_transType = 0; // 1 "ec", 2 "ce", 0 otherwise
};
