#pragma once

// The certificates that new TLS connections of one thread trust, parsed once and kept while
// the files behind them stay the same. Left to itself, libcurl parses its CA files again for
// every new connection (with a system CA folder, as Debian's build has, it keeps no parsed
// copy), and with a system bundle of a hundred certificates or more that is most of what a
// new connection costs.

#include <QByteArray>

#include <curl/curl.h>

#include <memory>

class NivraTrust
{
public:
    NivraTrust();
    ~NivraTrust();
    NivraTrust(const NivraTrust&) = delete;
    NivraTrust& operator=(const NivraTrust&) = delete;

    // Whether libcurl's TLS is the OpenSSL this library was built with, so that its
    // connections can be handed a kept store. Otherwise callers leave trust to libcurl.
    static bool available();

    // What one transfer trusts; it must stay in place while the transfer runs.
    struct Ticket
    {
        NivraTrust* trust = nullptr;
        // Certificates trusted beside the system's (a PEM file); empty for none.
        QByteArray extraFile;
    };

    // Sets up easy to trust the system's CAs and the ticket's extra file, from the store kept
    // here, which is looked at only when libcurl makes a new connection. The extra file still
    // names the trust in libcurl's TLS settings, so a connection made under other trust is
    // never reused for it. False when nothing was set up.
    bool apply(CURL* easy, Ticket* ticket);

private:
    struct Private;
    static CURLcode onSslContext(CURL* easy, void* sslContext, void* userp);

    std::unique_ptr<Private> d;
};
