/*
 * Checks the translation fields of a commit, links the results in the reply that ends the job, and
 * later answers for such a link. readExtInfo() stores the kind of document and the direction in
 * the job, and finish() and result() read them back from there. No translated copy is kept:
 * result() hands out the stored object with a banner and, for a translation, a transform.
 */
#include "translationapi.h"

#include <QStringList>

namespace {

const QString imageJob = QStringLiteral("translate-cloud-image");
const QString textJob = QStringLiteral("translate-cloud-text");

// Works on its own copy and leaves every byte but A-Z and a-z alone, so the length stays the same:
// "Hello 1" becomes "hELLO 1".
QByteArray swapCase(QByteArray bytes)
{
    for (char& c : bytes) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return bytes;
}

} // namespace

TranslationApi::TranslationApi(
    const CloudConfig& config, JobTable& jobs, ObjectStore& objects, const StorageUrls& urls)
    : JobApi(Service::Translate, config, jobs, objects), m_jobs(jobs), m_urls(urls)
{ }

bool TranslationApi::readExtInfo(const QJsonObject& ext, Job* job, QString* refusal) const
{
    const QJsonValue etype = ext.value("etype"), transtype = ext.value("transtype");
    if (etype.toString() != imageJob && etype.toString() != textJob) {
        *refusal = QStringLiteral("\"etype\" must be translate-cloud-image or "
                                  "translate-cloud-text");
        return false;
    }
    // toString() gives "" for a missing or non-string value too, and "" is allowed here, so
    // isString() has to tell them apart.
    if (!transtype.isString() || !QStringList { "EC", "CE", "" }.contains(transtype.toString())) {
        *refusal = QStringLiteral("\"transtype\" must be EC, CE or \"\"");
        return false;
    }
    job->etype = etype.toString();
    job->transtype = transtype.toString();
    return true;
}

void TranslationApi::finish(Job& job, QJsonArray* files, int*, QString*)
{
    const std::int64_t expires = nowSeconds() + m_config.urlLifetimeSeconds;
    const QString base = QStringLiteral("/results/") + job.id;
    QJsonObject ext {
        { "trans", QJsonObject { { "url", m_urls.downloadUrl(base + "/trans", expires) } } },
        { "transtype", job.transtype.toLower() },
    };
    // Keep this condition in step with result(), which returns nothing for "ocr" unless the job is
    // an image job.
    if (job.etype == imageJob)
        ext.insert("ocr", QJsonObject { { "url", m_urls.downloadUrl(base + "/ocr", expires) } });
    files->append(QJsonObject { { "file_id", job.object->fileId }, { "ext_info", ext } });
}

std::optional<ResultFile> TranslationApi::result(const QString& jobId, const QString& kind) const
{
    const std::shared_ptr<Job> job = m_jobs.find(jobId);
    // Signed URLs exist for finished translation jobs only; anything else is not there.
    if (!job || job->service != Service::Translate || !job->object->stored
        || (kind == QLatin1String("ocr") && job->etype != imageJob))
        return std::nullopt;
    ResultFile file;
    file.object = job->object;
    if (kind == QLatin1String("ocr")) {
        file.banner = QByteArray("[tavi-cloud ocr]\n");
    } else {
        file.banner = job->transtype.isEmpty() ? QByteArray("[tavi-cloud]\n")
                                               : "[tavi-cloud " + job->transtype.toLatin1() + "]\n";
        file.transform = swapCase;
    }
    return file;
}
