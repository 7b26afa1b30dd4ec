#pragma once

// The picture service's part of the cloud-job pipeline: the cloud's progress passed through as
// the job's own, and the recognised text of the query's result written, as UTF-8 without a
// byte-order mark, into the output file of the job's one pair.

#include "request/cloudjob.h"

class PictureProfile : public CloudJobProfile
{
public:
    // A query keeps the commit's data and request description in the record.
    ReplyFields queryFields() const override;
    int queryProgress(int cloudProgress) const override;
    bool pollsWhileCancelling() const override;
    void queryDone(CloudJob& job, const QJsonObject& state) override;
};
