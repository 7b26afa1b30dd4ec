/*
 * Serves the life of a stored object: uploadLink checks the announced name, digest and size and
 * returns a signed URL, the PUT to that URL streams the bytes into a temporary file that is stored
 * once its digest matches, and download streams a result back. A PUT runs in a fixed order on one
 * Upload: checkPut decides, receive reads the body, finishPut judges and stores. finishPut and
 * download run as handlers inside Responder::respond, so a fault rule can take their place.
 */
#include "storageapi.h"

#include "journal.h"
#include "jsoninteger.h"
#include "responder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

using namespace CloudError;

namespace {

// Running digest over data that arrives in pieces. It owns the OpenSSL context, hence no copying,
// and hex() finalises it: call hex() once, after the last add.
class StreamDigest
{
public:
    explicit StreamDigest(const EVP_MD* md) : m_ctx(EVP_MD_CTX_new())
    {
        EVP_DigestInit_ex(m_ctx, md, nullptr);
    }
    ~StreamDigest() { EVP_MD_CTX_free(m_ctx); }
    StreamDigest(const StreamDigest&) = delete;
    StreamDigest& operator=(const StreamDigest&) = delete;
    void add(const char* data, size_t length) { EVP_DigestUpdate(m_ctx, data, length); }
    QByteArray hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_ctx, digest, &length);
        return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
    }

private:
    EVP_MD_CTX* m_ctx;
};

const QString signatureMismatch = QStringLiteral(
    "The request signature we calculated does not match the signature you provided.");

} // namespace

// One PUT: what was decided before its body was read, and what the body was.
struct StorageApi::Upload
{
    QString fileId;
    Reply refusal; // status 200 while nothing is refused
    std::shared_ptr<StoredObject> object;
    bool wanted = false; // nothing was refused before the body came
    // Null unless the bytes are wanted; deletes its file on destruction until finishPut switches
    // that off.
    std::unique_ptr<QTemporaryFile> part;
    // OpenSSL's digests: several times faster than Qt's on the 512 MB uploads of the benchmarks.
    StreamDigest md5 { EVP_md5() };
    StreamDigest sha { EVP_sha256() };
    std::int64_t received = 0;
    bool writeFailed = false;
    bool complete = false;

    Upload()
    {
        refusal.contentType = "application/xml";
        refusal.verdict = QStringLiteral("refused");
    }
    // The first refusal stands.
    void refuse(int status, const char* code, const QString& message)
    {
        if (refusal.status != 200)
            return;
        refusal.status = status;
        refusal.body = xmlError(code, message);
        refusal.msg = QStringLiteral("%1: %2").arg(QLatin1String(code), message);
    }
};

StorageApi::StorageApi(const CloudConfig& config, ObjectStore& objects, JobTable& jobs,
    const StorageUrls& urls, Responder& responder, Results results)
    : m_config(config)
    , m_objects(objects)
    , m_jobs(jobs)
    , m_urls(urls)
    , m_responder(responder)
    , m_results(std::move(results))
{ }

Reply StorageApi::uploadLink(const httplib::Request& req)
{
    QJsonObject body;
    if (!jsonObjectBody(req, &body))
        return failure(BodyNotObject, QStringLiteral("the body must be a JSON object"));
    // One per thread: a shared instance is not meant for concurrent use.
    thread_local const QRegularExpression md5Form(QStringLiteral("^[0-9a-f]{32}$"));
    const QJsonValue name = body.value("name"), md5 = body.value("md5"), size = body.value("size");
    if (!name.isString() || name.toString().isEmpty())
        return failure(
            UploadLinkFieldInvalid, QStringLiteral("\"name\" must be a non-empty string"));
    if (!md5.isString() || !md5Form.match(md5.toString()).hasMatch())
        return failure(UploadLinkFieldInvalid,
            QStringLiteral("\"md5\" must be 32 lower-case hexadecimal digits"));
    qint64 sizeValue = 0;
    const bool sizeInRange = jsonInteger(size, 1, kJsonIntegerLimit, &sizeValue);
    const double sizeNumber = size.toDouble(-1);
    const bool sizeHuge = sizeNumber > double(kJsonIntegerLimit) && std::isfinite(sizeNumber);
    if (!sizeInRange && !sizeHuge)
        return failure(
            UploadLinkFieldInvalid, QStringLiteral("\"size\" must be a positive integer"));
    if (sizeHuge || sizeValue > m_config.maxBodyBytes)
        return failure(SizeTooLarge,
            QStringLiteral("\"size\" is over the limit of %1 bytes").arg(m_config.maxBodyBytes));

    // An object with these bytes is stored already: no upload, and no URL for one.
    std::shared_ptr<StoredObject> object = m_objects.findStoredByMd5(md5.toString());
    QString url;
    if (!object) {
        object = announce(md5.toString(), std::int64_t(sizeValue));
        if (!object)
            return failure(LimitReached, QStringLiteral("too many objects stored"));
        url = m_urls.uploadUrl(*object, object->expires);
    }
    return success({ { "file_id", object->fileId }, { "url", url },
        { "upload_req_header", StorageUrls::uploadHeaders(*object) } });
}

// Creates the upload link for a new object, making room if the store has none. Each turn drops one
// finished job and tries again, so no more jobs go than needed; null means that no finished job is
// left to drop and createLink still fails.
std::shared_ptr<StoredObject> StorageApi::announce(const QString& md5, std::int64_t size)
{
    const std::int64_t expires = nowSeconds() + m_config.urlLifetimeSeconds;
    std::shared_ptr<StoredObject> object = m_objects.createLink(md5, size, expires);
    // Objects of finished jobs are in use until their job goes: make room job by job.
    while (!object && m_jobs.dropOldestDone())
        object = m_objects.createLink(md5, size, expires);
    return object;
}

void StorageApi::servePut(
    const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader)
{
    // The body's time on the wire, from the head's arrival to the last byte: the benchmarks
    // compare clients by it, whatever their start-up costs.
    const auto headArrived = std::chrono::steady_clock::now();
    Upload upload;
    upload.fileId = QString::fromStdString(req.matches[1]);
    checkPut(req, &upload);
    // The body is read before respond, so a fault rule meets a consumed body too. If the rule
    // replaces the reply, finishPut does not run and the temporary file is deleted with upload.
    receive(reader, &upload);
    const auto bodyMicros = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - headArrived);
    QJsonObject entry
        = Journal::entry(Service::Storage, Endpoint::Put, req, upload.received, upload.sha.hex());
    entry.insert("bodyMicros", qint64(bodyMicros.count()));
    m_responder.respond(Service::Storage, Endpoint::Put, req, res, entry,
        [this, &upload] { return finishPut(&upload); });
}

// Decides before reading whether the bytes are wanted; the body is read in any case, so that
// the connection stays usable for the next request.
void StorageApi::checkPut(const httplib::Request& req, Upload* upload) const
{
    const QString path = QString::fromStdString(req.path);
    const QString expiresText = QString::fromStdString(req.get_param_value("expires"));
    const QString maxlenText = QString::fromStdString(req.get_param_value("maxlen"));
    const QByteArray sig = QByteArray::fromStdString(req.get_param_value("sig"));
    // The signature comes first because it covers the path, expires and maxlen: once it fits,
    // expiresText is the text that uploadUrl put into the link.
    if (!m_urls.putSigned(path, expiresText, maxlenText, sig)) {
        upload->refuse(403, "SignatureDoesNotMatch", signatureMismatch);
    } else if (expiresText.toLongLong() < nowSeconds()) {
        // A link still works in the second it expires: with expires 1000 a PUT at 1000 passes and
        // one at 1001 is refused.
        upload->refuse(403, "AccessDenied", QStringLiteral("Request has expired"));
    } else if (!(upload->object = m_objects.find(upload->fileId))) {
        upload->refuse(404, "NoSuchUpload", QStringLiteral("The upload link is no longer known."));
    } else {
        // Each header handed out with the link must occur exactly once with the same value; a
        // repeated one is refused even if both copies agree.
        const QJsonObject wanted = StorageUrls::uploadHeaders(*upload->object);
        for (auto it = wanted.begin(); it != wanted.end(); ++it) {
            const std::string name = it.key().toStdString();
            if (req.get_header_value_count(name) != 1
                || QString::fromStdString(req.get_header_value(name)) != it.value().toString()) {
                upload->refuse(403, "SignatureDoesNotMatch",
                    QStringLiteral("header %1 missing or not as signed").arg(it.key()));
                break;
            }
        }
        // An announced oversize is refused before a byte is stored; after a header mismatch this
        // changes nothing, as the earlier refusal is kept.
        if (req.has_header("Content-Length")
            && std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10)
                > std::uint64_t(upload->object->maxLength))
            upload->refuse(403, "EntityTooLarge",
                QStringLiteral("Your proposed upload exceeds the maximum allowed size"));
    }
    // Fixed before the file is opened: if opening fails, wanted stays true, but the 500 is already
    // recorded and the later checks cannot replace it.
    upload->wanted = upload->refusal.status == 200;
    if (upload->wanted) {
        // Qt fills the XXXXXX with a unique part, so two PUTs of the same object write to
        // different files.
        upload->part = std::make_unique<QTemporaryFile>(
            QDir(m_objects.folder()).filePath(upload->fileId + QStringLiteral(".XXXXXX.part")));
        upload->part->setAutoRemove(true);
        if (!upload->part->open())
            upload->refuse(500, "InternalError", QStringLiteral("cannot store the object"));
    }
}

void StorageApi::receive(const httplib::ContentReader& reader, Upload* upload)
{
    upload->complete = reader([upload](const char* data, size_t length) {
        upload->md5.add(data, length);
        upload->sha.add(data, length);
        upload->received += std::int64_t(length);
        // With maxLength 100 and two chunks of 60, the first is written; the second brings
        // received to 120, sets writeFailed and is not written, so the file does not outgrow the
        // limit.
        if (upload->part && !upload->writeFailed) {
            // Chunked bodies have no Content-Length to check first.
            if (upload->object && upload->received > upload->object->maxLength)
                upload->writeFailed = true;
            else if (upload->part->write(data, qint64(length)) != qint64(length))
                upload->writeFailed = true;
        }
        // Returning false would end the read and leave the rest of the body on the connection.
        return true;
    });
}

// Judges the upload once its body is in. The order matters: an oversize also sets writeFailed, so
// the size is tested first to answer 403 and not 500, and the digest is compared last. A PUT
// refused in checkPut skips the three checks through wanted and gets that refusal.
Reply StorageApi::finishPut(Upload* upload)
{
    if (!upload->complete) {
        Reply incomplete;
        incomplete.incomplete = true;
        return incomplete;
    }
    const std::shared_ptr<StoredObject>& object = upload->object;
    if (upload->wanted && object && upload->received > object->maxLength)
        upload->refuse(403, "EntityTooLarge",
            QStringLiteral("Your proposed upload exceeds the maximum allowed size"));
    else if (upload->wanted && upload->writeFailed)
        upload->refuse(500, "InternalError", QStringLiteral("cannot store the object"));
    else if (upload->wanted && QString::fromLatin1(upload->md5.hex()) != object->md5)
        upload->refuse(400, "BadDigest",
            QStringLiteral("The Content-MD5 you specified did not match what we received."));
    if (upload->refusal.status != 200)
        return upload->refusal;
    // close flushes the buffered bytes, so store finds the whole file under that name; without
    // setAutoRemove(false) the file would be deleted when upload goes.
    upload->part->close();
    upload->part->setAutoRemove(false);
    if (!m_objects.store(object, upload->part->fileName(), upload->received)) {
        upload->refuse(500, "InternalError", QStringLiteral("cannot store the object"));
        return upload->refusal;
    }
    Reply ok;
    ok.contentType = "application/xml";
    ok.headers.emplace_back("ETag", "\"" + object->md5.toStdString() + "\"");
    return ok;
}

void StorageApi::serveDownload(const httplib::Request& req, httplib::Response& res)
{
    const QJsonObject entry = Journal::entry(Service::Storage, Endpoint::Download, req, 0,
        QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha256).toHex());
    m_responder.respond(Service::Storage, Endpoint::Download, req, res, entry,
        [this, &req] { return download(req); });
}

Reply StorageApi::download(const httplib::Request& req) const
{
    const QString expiresText = QString::fromStdString(req.get_param_value("expires"));
    const QByteArray sig = QByteArray::fromStdString(req.get_param_value("sig"));
    if (!m_urls.getSigned(QString::fromStdString(req.path), expiresText, sig))
        return storageRefusal(403, "SignatureDoesNotMatch", signatureMismatch);
    if (expiresText.toLongLong() < nowSeconds())
        return storageRefusal(403, "AccessDenied", QStringLiteral("Request has expired"));
    const std::optional<ResultFile> result
        = m_results(QString::fromStdString(req.matches[1]), QString::fromStdString(req.matches[2]));
    if (!result)
        return storageRefusal(
            404, "NoSuchKey", QStringLiteral("The specified key does not exist."));
    // Held by shared_ptr because the stream is copied, as in Responder::sendHalf, and a QFile
    // cannot be; the file stays open until the last copy goes.
    auto file = std::make_shared<QFile>(result->object->path);
    if (!file->open(QIODevice::ReadOnly))
        return storageRefusal(500, "InternalError", QStringLiteral("the result cannot be read"));

    Reply reply;
    reply.contentType = "application/octet-stream";
    const QByteArray banner = result->banner;
    // The announced length counts the file's own bytes, so transform has to return as many bytes
    // as it is given.
    reply.streamLength = size_t(banner.size()) + size_t(file->size());
    // The object stays while the download runs.
    reply.stream = [file, object = result->object, banner, transform = result->transform](
                       size_t offset, size_t length, httplib::DataSink& sink) {
        // With a banner of 20 bytes, offset 5 yields at most the 15 left of it and offset 20 is
        // position 0 of the file; one call does not mix the two, and httplib asks again for the
        // rest.
        if (offset < size_t(banner.size())) {
            const size_t n = std::min(length, size_t(banner.size()) - offset);
            return sink.write(banner.constData() + offset, n);
        }
        const qint64 at = qint64(offset) - banner.size();
        if (file->pos() != at && !file->seek(at))
            return false;
        QByteArray chunk = file->read(qint64(std::min<size_t>(length, 1 << 20)));
        if (chunk.isEmpty())
            return false;
        // transform sees one chunk without its offset, so its result must not depend on where
        // chunks begin.
        if (transform)
            chunk = transform(std::move(chunk));
        return sink.write(chunk.constData(), size_t(chunk.size()));
    };
    return reply;
}

void StorageApi::serveUnknown(const httplib::Request& req, httplib::Response& res)
{
    // Goes through respond as well, so fault rules and the journal cover unknown paths too.
    m_responder.respond(Service::Storage, Endpoint::Unknown, req, res,
        Journal::entry(Service::Storage, Endpoint::Unknown, req), [] {
            return storageRefusal(
                404, "NoSuchKey", QStringLiteral("The specified key does not exist."));
        });
}
