/*
 * Ties a picture job to a recognition task: start queues the task and stores it in the job, and
 * finish blocks on that same task and turns its outcome into a file entry or an error code. finish
 * therefore needs a job whose start succeeded.
 */
#include "pictureapi.h"

#include <chrono>

using namespace CloudError;

PictureApi::PictureApi(
    const CloudConfig& config, JobTable& jobs, ObjectStore& objects, Recogniser& recogniser)
    : JobApi(Service::Picture, config, jobs, objects), m_recogniser(recogniser)
{ }

bool PictureApi::readExtInfo(const QJsonObject& ext, Job* job, QString* refusal) const
{
    // The types are strict, so 0 or "false" is refused as a boolean. The text of "eg_type" is not
    // kept.
    if (!ext.value("eg_type").isString() || !ext.value("is_merge_content").isBool()) {
        *refusal = QStringLiteral("\"eg_type\" (string) and \"is_merge_content\" "
                                  "(boolean) are required");
        return false;
    }
    job->mergeLines = ext.value("is_merge_content").toBool();
    return true;
}

bool PictureApi::start(Job& job, QString* refusal)
{
    job.recognition = m_recogniser.submit(job.object->path, job.mergeLines);
    if (!job.recognition)
        *refusal = QStringLiteral("too many recognitions waiting");
    return bool(job.recognition);
}

// Waits for the recognition, so that every job takes exactly the configured number of queries.
void PictureApi::finish(Job& job, QJsonArray* files, int* errCode, QString* message)
{
    Recogniser::Task& task = *job.recognition;
    // A timeout ends the wait but not the recognition, which still occupies the worker. Once wait
    // returns true the worker has written its last to the task, so its fields can be read without
    // the lock.
    if (!Recogniser::wait(task, std::chrono::seconds(m_config.ocrTimeoutSeconds))) {
        *errCode = RecognitionTimedOut;
        *message = QStringLiteral("recognition timed out");
    } else if (!task.ok) {
        *errCode = RecognitionFailed;
        *message = task.error;
    } else {
        files->append(QJsonObject { { "file_id", job.object->fileId },
            { "ext_info", QJsonObject { { "data", task.text } } } });
    }
}
