#pragma once

#include <QtGlobal>

#if defined(NIVRA_BUILDING)
#define NIVRA_EXPORT Q_DECL_EXPORT
#else
#define NIVRA_EXPORT Q_DECL_IMPORT
#endif

// HTTP method of a request.
enum NivraMethod : int {
    NivraMethodGet = 2,
    NivraMethodPut = 3,
    NivraMethodPost = 4,
    NivraMethodDelete = 5,
};

// Scheduling hint of a request; accepted and carried, all requests are treated alike.
enum Priority : int {
    PriorityLow = 1,
    PriorityNormal = 2,
    PriorityHigh = 3,
};

// Why a reply failed below HTTP. A reply with an HTTP error status still has NivraNoError.
enum NivraError : int {
    NivraNoError = 0,
    NivraConnectError = 1, // the peer refused or could not be reached
    NivraResolveError = 2, // the host name did not resolve
    NivraTlsError = 3, // handshake failed, or the peer's certificate or name did not verify
    NivraTimeoutError = 4, // no byte moved for the stall timeout
    NivraTooLargeError = 5, // the reply body exceeded the configured cap
    NivraSendError = 6, // the connection broke while the request was being sent
    NivraReceiveError = 7, // the connection broke while the reply was arriving
    NivraProtocolError = 8, // the peer did not speak valid HTTP (a head too large included)
    NivraOutOfMemoryError = 9, // memory ran out while the reply was arriving
    NivraUnknownError = 99, // any other transfer failure
};
