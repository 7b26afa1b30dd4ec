#pragma once

// Handle of one request sent through a NivraManager. Serials are unique in the process and
// never reused; a default-constructed serial is invalid and stands for "nothing was sent".

#include "nivraglobal.h"

class NIVRA_EXPORT NivraSerial
{
public:
    NivraSerial() = default;

    bool isValid() const { return m_id != 0; }
    quint64 id() const { return m_id; }

    bool operator==(const NivraSerial& other) const { return m_id == other.m_id; }
    bool operator!=(const NivraSerial& other) const { return m_id != other.m_id; }

    // The next serial of the process; only NivraManager hands these out.
    static NivraSerial next();

private:
    explicit NivraSerial(quint64 id) : m_id(id) {}

    quint64 m_id = 0;
};
