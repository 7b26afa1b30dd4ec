#pragma once

// The translation service's jobs: a commit names the kind of document and the direction, and
// the reply that finishes a job links its results in the storage. A result is the document with
// the case of its ASCII letters swapped, after a banner line; an image job also has the
// recognised text, the document as it is.

#include "jobapi.h"
#include "storageapi.h"
#include "storageurls.h"

#include <optional>

class TranslationApi : public JobApi
{
public:
    TranslationApi(
        const CloudConfig& config, JobTable& jobs, ObjectStore& objects, const StorageUrls& urls);

    // The result of kind "trans" or "ocr" of a translation job; none when the job has none.
    std::optional<ResultFile> result(const QString& jobId, const QString& kind) const;

protected:
    bool readExtInfo(const QJsonObject& ext, Job* job, QString* refusal) const override;
    void finish(Job& job, QJsonArray* files, int* errCode, QString* message) override;

private:
    JobTable& m_jobs;
    const StorageUrls& m_urls;
};
