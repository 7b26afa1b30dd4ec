/*
 * Builds a reply around its serial and request; setError() replaces code and text together.
 */
#include "nivrareply.h"

NivraReply::NivraReply(const NivraSerial& serial, const NivraRequest& request)
    : m_serial(serial)
    , m_request(request)
{
}

void NivraReply::setError(NivraError error, const QString& text)
{
    m_error = error;
    m_errorString = text;
}
