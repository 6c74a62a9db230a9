// Shared test fixtures: a temporary folder, a server started in-process on a loopback port,
// and a raw socket client that sends bytes and reads the answer.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/vexora_server.h"

// A fresh folder under the system's temporary folder, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Writes a file (creating its folders) below the folder; returns the full path.
  std::string write(const std::string& relative, const std::string& content) const;
  std::string mkdir(const std::string& relative) const;
  std::string read(const std::string& relative) const;
  bool exists(const std::string& relative) const;
};

using OptionList = std::vector<std::pair<std::string, std::string>>;

// A server on 127.0.0.1 and a platform-chosen port, with four workers unless the options say
// otherwise; stopped and released by the destructor.
struct TestServer {
  ServerContext* context = nullptr;
  int port = 0;
  std::string error;  // the start-up message when start failed
  explicit TestServer(const OptionList& options, const ServerHooks* hooks = nullptr);
  ~TestServer();
  // Stops the server now: every request it took is answered and logged when this returns.
  void stop();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
};

// Servers started by TestServer sign their Digest nonces with a fixed key, so that a test can
// write an Authorization header without asking for a challenge first.
void use_test_nonce_key(ServerContext* server);
// A nonce such a server made `age_seconds` ago (a negative age: in the future).
std::string test_nonce(int64_t age_seconds = 0);

// Starts a server and returns its context (nullptr on failure, with the message in *error).
ServerContext* start_test_server(const OptionList& options, const ServerHooks* hooks,
                                 std::string* error);
// Stops a server started in-process: the threads end and the context is released.
void stop_test_server(ServerContext* server);

// A connection record on one end of a socket pair, for calling one handler without a listening
// server: the request is read through the connection as the request loop reads it, the handler
// writes to the connection, and answer() hands back every byte it wrote. The record's server
// has the default options and those set here.
struct PairedConnection {
  ServerContext server;
  Connection connection = {};
  PairedConnection();
  ~PairedConnection();
  PairedConnection(const PairedConnection&) = delete;
  PairedConnection& operator=(const PairedConnection&) = delete;
  void set_option(Opt which, const std::string& value);
  // Sends `request` from the peer and reads it as the next request; false when it is malformed.
  bool receive(const std::string& request);
  // Ends the handler's side and returns all it wrote.
  std::string answer();

 private:
  char buffer_[kRequestBufferSize];
  std::string options_[kOptionCount];
  int peer_ = -1;
  std::string written_;
  std::thread reader_;
};

// Connects to 127.0.0.1:port; -1 on failure. The socket has 10 s receive/send time-outs.
int connect_loopback(int port);
// The same from another loopback source address, such as 127.0.0.2.
int connect_loopback_from(const char* source, int port);
bool send_all(int socket, const std::string& data);
// Reads until the peer closes or `timeout_ms` passes without data.
std::string read_until_close(int socket, int timeout_ms = 10000);
// Reads exactly one response (head + Content-Length body, or to close when there is none).
std::string read_one_response(int socket, int timeout_ms = 10000);
// One exchange on a fresh connection: send, read until close.
std::string http_exchange(int port, const std::string& request, int timeout_ms = 10000);

struct HttpResponse {
  int status = 0;
  std::string status_line;
  std::string head;  // status line and header lines, up to and without the blank line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // first match ignoring case, or ""
  bool has_header(const std::string& name) const;
};
HttpResponse parse_response(const std::string& raw);
HttpResponse http_get(int port, const std::string& target, const std::string& extra_headers = "");

// Runs a shell command, returns its standard output; *status gets the exit status.
std::string run_command(const std::string& command, int* status = nullptr);
std::string read_file(const std::string& path);
