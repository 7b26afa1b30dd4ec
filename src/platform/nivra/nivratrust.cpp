#include "nivratrust.h"

#include "nivrafileidentity.h"

#include <QFile>

#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <vector>

namespace {

QByteArray curlDefault(CURLINFO what)
{
    // The built-in defaults; any easy handle reports them.
    CURL* easy = curl_easy_init();
    char* value = nullptr;
    QByteArray result;
    if (easy && curl_easy_getinfo(easy, what, &value) == CURLE_OK && value)
        result = value;
    curl_easy_cleanup(easy);
    return result;
}

} // namespace

struct NivraTrust::Private
{
    // libcurl's own system trust: its CA bundle and CA folder, as built.
    const QByteArray systemBundle = curlDefault(CURLINFO_CAINFO);
    const QByteArray systemFolder = curlDefault(CURLINFO_CAPATH);

    // The last store made, and what it was made from.
    std::vector<NivraFileIdentity> key;
    X509_STORE* store = nullptr;

    ~Private() { X509_STORE_free(store); }

    X509_STORE* storeFor(const QByteArray& extraFile);
};

X509_STORE* NivraTrust::Private::storeFor(const QByteArray& extraFile)
{
    // The same trust libcurl would set up from its options: an extra file beside the system
    // folder, or beside the system bundle where there is no folder; without one, the bundle
    // and the folder.
    const NivraFileIdentity folderNivraFileIdentity
        = systemFolder.isEmpty() ? NivraFileIdentity() : nivraFileIdentity(systemFolder);
    const bool folder = folderNivraFileIdentity.folder;
    std::vector<QByteArray> files;
    if (!extraFile.isEmpty())
        files.push_back(extraFile);
    if ((extraFile.isEmpty() || !folder) && !systemBundle.isEmpty())
        files.push_back(systemBundle);
    std::vector<NivraFileIdentity> wanted;
    for (const QByteArray& file : files)
        wanted.push_back(nivraFileIdentity(file));
    if (folder)
        wanted.push_back(folderNivraFileIdentity);
    if (store && wanted == key)
        return store;

    X509_STORE* made = X509_STORE_new();
    bool ok = made != nullptr;
    for (const QByteArray& file : files) {
        if (ok && X509_STORE_load_file(made, file.constData()) != 1) {
            // A missing system bundle beside a folder is no error to libcurl either.
            ok = file == systemBundle && folder;
        }
    }
    if (ok && folder)
        ok = X509_STORE_load_path(made, systemFolder.constData()) == 1;
    if (ok) {
        // As libcurl sets up its own store for verifying peers.
        X509_STORE_set_flags(made, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    } else {
        X509_STORE_free(made);
        return nullptr;
    }
    X509_STORE_free(store);
    store = made;
    key = wanted;
    return store;
}

NivraTrust::NivraTrust() : d(new Private) { }

NivraTrust::~NivraTrust() = default;

bool NivraTrust::available()
{
    static const bool same = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        const QByteArray expected = "OpenSSL/" + QByteArray::number(OPENSSL_VERSION_MAJOR) + '.';
        return info && info->ssl_version && QByteArray(info->ssl_version).startsWith(expected)
            && OpenSSL_version_num() >> 28 == OPENSSL_VERSION_MAJOR;
    }();
    return same;
}

bool NivraTrust::apply(CURL* easy, Ticket* ticket)
{
    if (!available() || !ticket || ticket->trust != this)
        return false;
    // libcurl then loads nothing itself: no folder, and a CA file only to name the trust,
    // parsed once into libcurl's own cache (kept by file name only; the store handed over
    // below is what verifies).
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAINFO,
        ticket->extraFile.isEmpty() ? nullptr : ticket->extraFile.constData());
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &NivraTrust::onSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, ticket);
    return true;
}

CURLcode NivraTrust::onSslContext(CURL*, void* sslContext, void* userp)
{
    auto* ticket = static_cast<Ticket*>(userp);
    X509_STORE* store = ticket->trust->d->storeFor(ticket->extraFile);
    if (!store)
        return CURLE_SSL_CACERT_BADFILE;
    // The store that verifies the server's chain, taking precedence over the context's own
    // (which libcurl may still fill after this call). The context takes a reference of its
    // own: a later change of the files replaces the kept store without touching connections
    // made under it.
    if (SSL_CTX_set1_verify_cert_store(static_cast<SSL_CTX*>(sslContext), store) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}
