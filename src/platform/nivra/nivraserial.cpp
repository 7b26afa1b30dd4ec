#include "nivraserial.h"

#include <atomic>

NivraSerial NivraSerial::next()
{
    // Starts at 1: 0 is the invalid serial.
    static std::atomic<quint64> counter { 0 };
    return NivraSerial(++counter);
}
