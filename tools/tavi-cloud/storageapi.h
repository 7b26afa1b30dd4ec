#pragma once

// The object storage as the client sees it: the services' upload-link endpoint that announces
// an object, the PUT that stores its bytes, the downloads of the results, and S3's refusal for
// anything else.

#include "cloudconfig.h"
#include "cloudreply.h"
#include "jobs.h"
#include "objectstore.h"
#include "storageurls.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class Responder;

namespace httplib {
struct Request;
struct Response;
class ContentReader;
} // namespace httplib

// A result the storage serves at /results/<job>/<kind>: a banner line, then the object's bytes
// as transform (if any) changes them.
struct ResultFile
{
    std::shared_ptr<StoredObject> object;
    QByteArray banner;
    std::function<QByteArray(QByteArray)> transform;
};

class StorageApi
{
public:
    // The result a download names, if there is one: the job's id and the kind of result.
    using Results = std::function<std::optional<ResultFile>(const QString&, const QString&)>;

    StorageApi(const CloudConfig& config, ObjectStore& objects, JobTable& jobs,
        const StorageUrls& urls, Responder& responder, Results results);

    // The services' endpoint; the request was verified.
    Reply uploadLink(const httplib::Request& req);

    void servePut(
        const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    void serveDownload(const httplib::Request& req, httplib::Response& res);
    void serveUnknown(const httplib::Request& req, httplib::Response& res);

private:
    struct Upload;
    std::shared_ptr<StoredObject> announce(const QString& md5, std::int64_t size);
    void checkPut(const httplib::Request& req, Upload* upload) const;
    static void receive(const httplib::ContentReader& reader, Upload* upload);
    Reply finishPut(Upload* upload);
    Reply download(const httplib::Request& req) const;

    const CloudConfig& m_config;
    ObjectStore& m_objects;
    JobTable& m_jobs;
    const StorageUrls& m_urls;
    Responder& m_responder;
    const Results m_results;
};
