#pragma once

// The certificate and private key the HTTPS ports present: generated at start (self-signed,
// usable as its own trust anchor, for 127.0.0.1, ::1 and localhost) or loaded from PEM files.

#include <QString>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

class TlsIdentity
{
public:
    TlsIdentity() = default;
    ~TlsIdentity();
    TlsIdentity(const TlsIdentity&) = delete;
    TlsIdentity& operator=(const TlsIdentity&) = delete;

    bool generate(QString* error);
    bool load(const QString& certFile, const QString& keyFile, QString* error);
    // Writes the certificate (never the key) as PEM.
    bool writeCertificate(const QString& path, QString* error) const;

    X509* certificate() const { return m_cert; }
    EVP_PKEY* privateKey() const { return m_key; }

private:
    X509* m_cert = nullptr;
    EVP_PKEY* m_key = nullptr;
};
