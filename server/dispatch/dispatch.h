// The floor above the handlers: the request loop of a connection, and dispatch, which hands
// each request to exactly one answer from the access checks and the content handlers.
#pragma once

#include "server/http/http.h"
#include "server/vexora_server.h"

// ---- the request loop (request_loop.cpp) ----

// Serves requests on the connection, starting with the connection->buffered_length bytes
// already in its buffer, until it must close (no keep-alive, an error, a body left unread,
// the server stopping): then it answers false and the caller closes the socket. With
// may_pause, a kept-alive connection whose buffer is empty after an answer is not waited on
// here: the call answers true, and the caller waits for the client's next bytes and calls
// again with them.
bool serve_connection(Connection* connection, bool may_pause = false);

// Whether, after the loop ended, the client may still be sending: a body not (all) read, bytes
// of a further request in the buffer, or a request cut off by an error before its end.
bool client_may_still_send(const Connection* connection);

// ---- dispatch (dispatch.cpp) ----

// Answers one parsed request; the connection's status and close flag say what was sent.
void dispatch_request(Connection* connection);
bool is_write_method(const RequestInfo* request);
// The index of the first TLS listener, or -1 when there is none.
int first_tls_listener(const ServerContext* server);
void redirect_to_tls_port(Connection* connection, int listener_index);
