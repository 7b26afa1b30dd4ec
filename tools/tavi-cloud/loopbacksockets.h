#pragma once

// The emulator's own sockets, found among this process's descriptors: the HTTP library hands
// none of them to a handler, and sets a listening backlog it does not let one change.

#include <vector>

namespace httplib {
struct Request;
} // namespace httplib

// The socket of the connection a request came on; -1 when it is not found.
int connectionSocket(const httplib::Request& req);
// Raises the backlog of the socket listening on the port.
void widenBacklog(int port);
// Ends every connection on the given local ports.
void shutdownConnections(const std::vector<int>& ports);
