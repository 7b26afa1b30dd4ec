#pragma once

// Routes the requests of every port to the part of the cloud that answers them, and makes the
// checks a strict service makes before any endpoint of the two services runs: the client
// headers, the date, the signature of a known key pair, the session cookie and the token. The
// tokens the token endpoint issues are kept here.

#include "cloudconfig.h"
#include "cloudreply.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

class ControlApi;
class PictureApi;
class Responder;
class StorageApi;
class TranslationApi;

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

class CloudRouter
{
public:
    CloudRouter(const CloudConfig& config, Responder& responder, StorageApi& storage,
        TranslationApi& translation, PictureApi& picture, ControlApi& control);

    void routeService(httplib::Server& server, Service service);
    void routeStorage(httplib::Server& server);
    void routeControl(httplib::Server& server);

private:
    struct Checks
    {
        bool cookie = false;
        bool token = false;
    };

    void serveApi(
        Service service, Endpoint endpoint, const httplib::Request& req, httplib::Response& res);
    Reply handle(Service service, Endpoint endpoint, const httplib::Request& req);
    Reply dispatch(Service service, Endpoint endpoint, const httplib::Request& req);

    // False with the refusal in *refusal; *keyPair names the pair once the signature is known.
    bool verify(
        const httplib::Request& req, const Checks& checks, QString* keyPair, Reply* refusal) const;
    std::optional<Reply> checkClientHeaders(const httplib::Request& req) const;
    std::optional<Reply> checkSignature(const httplib::Request& req, QString* keyPair) const;
    std::optional<Reply> checkSession(const httplib::Request& req, const Checks& checks) const;

    QString issueToken();
    bool tokenValid(const QString& token) const;

    const CloudConfig& m_config;
    Responder& m_responder;
    StorageApi& m_storage;
    TranslationApi& m_translation;
    PictureApi& m_picture;
    ControlApi& m_control;

    mutable std::mutex m_tokenMutex;
    std::map<QString, std::int64_t> m_tokens; // token -> expiry (seconds since the epoch)
    std::deque<QString> m_tokenOrder;
};
