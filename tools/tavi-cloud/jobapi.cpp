/*
 * Holds the job steps the services have in common: commit() checks the request and puts a job in
 * the shared table, query() reports its progress and, once complete, its files, and cancel() marks
 * it as cancelled. What differs by service is left to readExtInfo(), start() and finish().
 */
#include "jobapi.h"

#include <httplib.h>

#include <memory>

using namespace CloudError;

JobApi::JobApi(Service service, const CloudConfig& config, JobTable& jobs, ObjectStore& objects)
    : m_service(service), m_config(config), m_jobs(jobs), m_objects(objects)
{ }

// Accepts the job with nothing to do. A false here would make commit() refuse the job with the
// text left in the string.
bool JobApi::start(Job&, QString*)
{
    return true;
}

Reply JobApi::commit(const httplib::Request& req)
{
    QJsonObject body;
    if (!jsonObjectBody(req, &body))
        return failure(BodyNotObject, QStringLiteral("the body must be a JSON object"));
    const QJsonValue extValue = body.value("ext_info");
    const QJsonValue filesValue = body.value("files");
    if (!extValue.isObject() || !filesValue.isArray())
        return failure(
            CommitBodyInvalid, QStringLiteral("\"ext_info\" and \"files\" are required"));
    const QJsonArray files = filesValue.toArray();
    if (files.size() != 1 || !files.at(0).isObject()
        || !files.at(0).toObject().value("file_id").isString())
        return failure(CommitBodyInvalid,
            QStringLiteral("\"files\" must hold one object with a \"file_id\" string"));

    auto job = std::make_shared<Job>();
    job->service = m_service;
    QString refusal;
    if (!readExtInfo(extValue.toObject(), job.get(), &refusal))
        return failure(CommitBodyInvalid, refusal);
    // An id that was never issued and a file still waiting for its upload get different error
    // codes.
    job->object = m_objects.find(files.at(0).toObject().value("file_id").toString());
    if (!job->object)
        return failure(FileUnknown, QStringLiteral("unknown file_id"));
    if (!job->object->stored)
        return failure(FileNotUploaded, QStringLiteral("the file has not been uploaded"));
    job->id = randomHex(16);
    // The table runs start() through the callback, which leaves its reason in refusal. A full
    // table and a failed start share one code and differ in the message.
    switch (m_jobs.add(job, [&](Job& taken) { return start(taken, &refusal); })) {
    case JobTable::Added::Full:
        return failure(LimitReached, QStringLiteral("too many jobs"));
    case JobTable::Added::NotStarted:
        return failure(LimitReached, refusal);
    case JobTable::Added::Yes:
        break;
    }
    return success({ { "job_id", job->id } });
}

Reply JobApi::query(const httplib::Request& req)
{
    const QString jobId = QString::fromStdString(req.get_param_value("job_id"));
    if (jobId.isEmpty())
        return failure(JobIdMissing, QStringLiteral("query parameter job_id missing"));
    int queries = 0;
    bool cancelled = false;
    const std::shared_ptr<Job> job = m_jobs.query(jobId, m_service, &queries, &cancelled);
    if (!job)
        return failure(JobUnknown, QStringLiteral("unknown job_id"));
    // Integer division rounds down: with 3 steps, the counts 1, 2 and 3 give 33, 66 and 100.
    const int progress = 100 * queries / m_config.steps;
    int errCode = 0;
    QString message;
    QJsonArray files;
    // Tested first, so a cancelled job yields no files even at 100 percent. Its error travels in
    // err_code inside a success reply, because the query itself worked.
    if (cancelled) {
        errCode = JobCancelled;
        message = QStringLiteral("the job was cancelled");
    } else if (progress == 100) {
        finish(*job, &files, &errCode, &message);
    }
    QJsonObject data {
        { "job_id", job->id },
        { "progress", progress },
        { "err_code", errCode },
        { "sleep_time", m_config.sleepTime },
        { "files", files },
    };
    if (!message.isEmpty())
        data.insert("err_msg", message);
    return success(data);
}

Reply JobApi::cancel(const httplib::Request& req)
{
    const QString jobId = QString::fromStdString(req.get_param_value("job_id"));
    if (jobId.isEmpty())
        return failure(JobIdMissing, QStringLiteral("query parameter job_id missing"));
    // The service is passed along so that the lookup is made for this service's jobs.
    if (!m_jobs.cancel(jobId, m_service))
        return failure(JobUnknown, QStringLiteral("unknown job_id"));
    return success({ { "job_id", jobId } });
}
