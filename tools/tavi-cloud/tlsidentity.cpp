/*
 * Provides the certificate and private key for TLS: generate makes a self-signed pair in memory,
 * load reads one from PEM files, and writeCertificate saves the certificate without the key.
 * m_cert and m_key belong to the object and are freed in its destructor, also after a failure
 * halfway. Run generate or load once per object, and before writeCertificate; a failure returns
 * false with a text in error.
 */
#include "tlsidentity.h"

#include <QFile>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace {

// Takes the oldest entry off this thread's OpenSSL error queue, so call it right after the
// failure.
QString opensslError(const char* what)
{
    char buffer[256] = {};
    ERR_error_string_n(ERR_get_error(), buffer, sizeof buffer);
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QLatin1String(buffer));
}

bool addExtension(X509* cert, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is its own issuer, so it fills both roles. The "hash" identifier is computed
    // from its public key, which must therefore be set first.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    // X509_add_ext stores a copy, so ext is freed here in either case.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// unique_ptr does not call this for a null pointer, so fclose is not reached after a failed fopen.
struct FileCloser
{
    void operator()(FILE* f) const { std::fclose(f); }
};

} // namespace

TlsIdentity::~TlsIdentity()
{
    X509_free(m_cert);
    EVP_PKEY_free(m_key);
}

bool TlsIdentity::generate(QString* error)
{
    // P-256 keeps start-up fast (a few milliseconds, also under the sanitizers).
    m_key = EVP_EC_gen("P-256");
    if (!m_key) {
        *error = opensslError("key generation");
        return false;
    }
    m_cert = X509_new();
    if (!m_cert) {
        *error = opensslError("X509_new");
        return false;
    }
    // Version numbers count from 0, so 2 means X.509 v3, which extensions require.
    X509_set_version(m_cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f; // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(m_cert));
    BN_free(bn);
    // Valid from an hour back, so a client clock slightly behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(m_cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(m_cert), 60L * 60 * 24 * 365);
    // Points into the certificate, so it is not freed here; X509_set_issuer_name copies it, which
    // makes issuer and subject the same.
    X509_NAME* name = X509_get_subject_name(m_cert);
    X509_NAME_add_entry_by_txt(
        name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tavi-cloud"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
        reinterpret_cast<const unsigned char*>("tavi-cloud local"), -1, -1, 0);
    X509_set_issuer_name(m_cert, name);
    X509_set_pubkey(m_cert, m_key);
    // CA-capable so that a client can put this one certificate in its trust store.
    if (!addExtension(m_cert, NID_basic_constraints, "critical,CA:TRUE")
        || !addExtension(m_cert, NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign")
        || !addExtension(m_cert, NID_ext_key_usage, "serverAuth")
        || !addExtension(m_cert, NID_subject_key_identifier, "hash")
        || !addExtension(m_cert, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost")) {
        *error = opensslError("certificate extensions");
        return false;
    }
    // Signed last, because the signature covers the fields set above. X509_sign returns the
    // signature's length, so 0 means failure.
    if (X509_sign(m_cert, m_key, EVP_sha256()) <= 0) {
        *error = opensslError("certificate signing");
        return false;
    }
    return true;
}

bool TlsIdentity::load(const QString& certFile, const QString& keyFile, QString* error)
{
    std::unique_ptr<FILE, FileCloser> cf(std::fopen(QFile::encodeName(certFile).constData(), "r"));
    if (!cf) {
        *error = QStringLiteral("cannot read %1").arg(certFile);
        return false;
    }
    m_cert = PEM_read_X509(cf.get(), nullptr, nullptr, nullptr);
    std::unique_ptr<FILE, FileCloser> kf(std::fopen(QFile::encodeName(keyFile).constData(), "r"));
    if (!kf) {
        *error = QStringLiteral("cannot read %1").arg(keyFile);
        return false;
    }
    m_key = PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr);
    if (!m_cert || !m_key) {
        *error = opensslError("reading the PEM files");
        return false;
    }
    // Each file can be valid on its own and still hold halves of different pairs.
    if (X509_check_private_key(m_cert, m_key) != 1) {
        *error = QStringLiteral("%1 does not belong to %2").arg(keyFile, certFile);
        return false;
    }
    return true;
}

bool TlsIdentity::writeCertificate(const QString& path, QString* error) const
{
    // Mode "w" empties an existing file, so an earlier certificate at this path is replaced.
    std::unique_ptr<FILE, FileCloser> f(std::fopen(QFile::encodeName(path).constData(), "w"));
    if (!f || PEM_write_X509(f.get(), m_cert) != 1) {
        *error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}
