/*
 * Turns the final state of a cloud query into the job's outcome: the text of the first result goes
 * into the output file, and each path ends the job by one fail or finish.
 */
#include "pictureprofile.h"

#include "common/filelist.h"
#include "request/filedata.h"

#include <QJsonArray>

ReplyFields PictureProfile::queryFields() const
{
    return ReplyField::ResultCode | ReplyField::HttpStatus | ReplyField::NetworkError
        | ReplyField::Message;
}

int PictureProfile::queryProgress(int cloudProgress) const
{
    return cloudProgress;
}

bool PictureProfile::pollsWhileCancelling() const
{
    return false;
}

void PictureProfile::queryDone(CloudJob& job, const QJsonObject& state)
{
    job.progress(queryProgress(100));
    // A missing "files", or one that is no array, reads as empty and ends the job below.
    const QJsonArray results = state.value(QLatin1String("files")).toArray();
    if (results.isEmpty()) {
        // Finished without a result: the record keeps the reply's resultCode 0.
        job.fail();
        return;
    }
    const QJsonObject extInfo
        = results.at(0).toObject().value(QLatin1String("ext_info")).toObject();
    if (extInfo.isEmpty()) {
        job.fail(ResultBadPayload);
        return;
    }
    // Text that is missing or no string becomes empty and does not fail the job by itself.
    const QString text = extInfo.value(QLatin1String("data")).toString();
    const FileList pairs
        = fileListFromVariant(job.task()->params.options.value(QStringLiteral("files")));
    // first() needs a non-empty list, hence the test.
    const QString output = pairs.isEmpty() ? QString() : pairs.first().second;
    if (!writeFileData(output, text.toUtf8())) {
        job.fail(ResultOutputNotWritable);
        return;
    }
    job.finish(QVariant::fromValue(pairs));
}
