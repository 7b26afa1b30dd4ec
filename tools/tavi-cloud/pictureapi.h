#pragma once

// The picture service's jobs: a commit names whether the lines are to be merged, the job's
// recognition is queued at once, and the reply that finishes the job waits for it.

#include "jobapi.h"
#include "recogniser.h"

class PictureApi : public JobApi
{
public:
    PictureApi(
        const CloudConfig& config, JobTable& jobs, ObjectStore& objects, Recogniser& recogniser);

protected:
    bool readExtInfo(const QJsonObject& ext, Job* job, QString* refusal) const override;
    bool start(Job& job, QString* refusal) override;
    void finish(Job& job, QJsonArray* files, int* errCode, QString* message) override;

private:
    Recogniser& m_recogniser;
};
