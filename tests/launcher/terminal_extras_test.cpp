// The launcher's console extras: the QR code under the address, read back by an independent
// decoder (zbarimg) from an image drawn from the printed text, and the one line per answered
// request; both only on a terminal unless asked for, and never with -q.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/launcher/launcher_process.h"
#include "tests/support/test_support.h"

namespace {

// Each block piece is a three-byte UTF-8 sequence, which is why qr_cells compares three bytes at a
// time. kQrColour is the escape sequence the code is drawn in on a terminal, so finding it tells a
// coloured code from a plain one.
const std::string kFullBlock = "\xE2\x96\x88";
const std::string kUpperHalf = "\xE2\x96\x80";
const std::string kLowerHalf = "\xE2\x96\x84";
const std::string kQrColour = "\x1b[30;107m";

// The address the report shows, or "".
std::string reported_address(const std::string& output) {
  // Group 1 is the address: the text after two blanks of indent, up to the newline, with no blank
  // inside it. If the heading line is absent, or the address has a trailing blank, nothing matches
  // and the result is empty.
  std::smatch found;
  static const std::regex address("Server address for [^:\n]*:\n  (\\S+)\n");
  return std::regex_search(output, found, address) ? found[1].str() : "";
}

// The QR code's lines of the report: those made only of blanks and half blocks.
std::vector<std::vector<int>> qr_cells(const std::string& output) {
  std::vector<std::vector<int>> rows;  // per character: bit 1 top dark, bit 0 bottom dark
  size_t start = 0;
  // Splits the text at newlines. The last line may lack one; end is then the text's size, and
  // start = end + 1 passes it, which ends the loop.
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::vector<int> row;
    // An empty line is never a QR line, but a line made only of blanks is, so blank margin rows of
    // the code are kept.
    bool qr_line = end > start;
    // A blank takes one byte and a block piece three, so a line of two blanks and a full block
    // gives the row {0, 0, 3}. Any other byte, or a piece cut short at the line's end, makes the
    // whole line not a QR line.
    for (size_t i = start; qr_line && i < end;) {
      if (output[i] == ' ') {
        row.push_back(0);
        i += 1;
        continue;
      }
      std::string piece = output.substr(i, 3);
      if (piece == kFullBlock) {
        row.push_back(3);
      } else if (piece == kUpperHalf) {
        row.push_back(2);
      } else if (piece == kLowerHalf) {
        row.push_back(1);
      } else {
        qr_line = false;
      }
      i += 3;
    }
    if (qr_line) rows.push_back(row);
    start = end + 1;
  }
  return rows;
}

// Draws the cells as a grey-level image, each character two modules high and one wide, every
// module 4 x 4 pixels, and returns what zbarimg reads from it.
std::string decode_qr(const std::vector<std::vector<int>>& rows, const std::string& folder) {
  constexpr int kScale = 4;
  size_t columns = 0;
  // Rows can differ in length. Every pixel line starts white (255) at the widest row's width, so
  // shorter rows are padded with light modules. For example, 25 characters by 13 lines give a 100
  // by 104 pixel image.
  for (const auto& row : rows) columns = std::max(columns, row.size());
  size_t width = columns * kScale;
  size_t height = rows.size() * 2 * kScale;
  std::string pixels;
  for (const auto& row : rows) {
    // Bit 2 is drawn first, as the upper module, and bit 1 below it. A character worth 3 gives two
    // dark strips, one worth 2 only the upper strip.
    for (int half : {2, 1}) {
      std::string line(width, static_cast<char>(255));
      for (size_t x = 0; x < row.size(); ++x) {
        // A dark module becomes a run of kScale zero bytes, which is black, starting at x *
        // kScale.
        if (row[x] & half) line.replace(x * kScale, kScale, kScale, '\0');
      }
      // Repeating each pixel line kScale times makes every module square.
      for (int i = 0; i < kScale; ++i) pixels += line;
    }
  }
  std::string image = folder + "/qr.pgm";
  // A binary greymap: the P5 header with width, height and maximum 255, then one byte per pixel,
  // row by row.
  std::ofstream(image, std::ios::binary) << "P5\n" << width << " " << height << "\n255\n" << pixels;
  // --raw prints only the decoded text. timeout ends a decoder that hangs, and zbarimg's error
  // output is dropped.
  std::string text = run_command("timeout 30 zbarimg --raw -q '" + image + "' 2>/dev/null");
  // zbarimg ends its output with a newline, which the address it is compared with does not have.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Two requests, each on its own connection that the server closes: the request_done hook runs
// before the close, so once both answers are in, any line they give has been written.
std::string present_then_missing(int port) {
  // Each exchange uses its own connection. The answers are joined, and the caller only looks for a
  // 404 among them.
  return http_exchange(port, "GET /present.txt HTTP/1.1\r\nConnection: close\r\n\r\n") +
         http_exchange(port, "GET /missing.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
}

// A port nobody listens on just now, for a launcher that does not report its own.
int free_loopback_port() {
  // Binding to port 0 on loopback lets the system pick a free port, which getsockname then reads
  // back. The socket is closed again so the launcher can bind the port. Any failure leaves port at
  // 0, which the caller asserts against.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (probe >= 0) close(probe);
  return port;
}

// Polls up to 200 times, 50 ms apart, connecting and closing at once. It is used with -q, where no
// report says when the launcher is listening.
bool wait_for_listener(int port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int socket = connect_loopback(port);
    if (socket >= 0) {
      close(socket);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The launcher is stopped and waited for before its output is read, so the output includes every
// line it wrote.
std::string all_output_after_stop(LauncherProcess* launcher) {
  launcher->stop();
  launcher->wait_for_exit(5000);
  return launcher->output;
}

// If the report's end is not found, the whole output is returned, so a check that nothing follows
// the report fails instead of passing.
std::string text_after_report(const std::string& output) {
  size_t end = output.find(kReportEnd);
  return end == std::string::npos ? output : output.substr(end + kReportEnd.size());
}

}  // namespace

TEST(TerminalExtras, QrCodeDecodesToTheOpenedAddress) {
  TempDir dir;
  dir.write("site/tour/tour.html", "<p>tour</p>");
  int status = 0;
  // A self-signed key and certificate in the temporary folder give the https cases something to
  // serve with. A nonzero status stops the test.
  run_command(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-days 2 -subj /CN=localhost -keyout '" +
          dir.path + "/server-key.pem' -out '" + dir.path + "/server.pem' 2>/dev/null",
      &status);
  ASSERT_EQ(status, 0);
  std::string certificate = "-cert=" + dir.path + "/server.pem";
  struct Case {
    std::vector<std::string> arguments;
    std::string scheme;
    std::string path;  // what follows the address in the code
  } cases[] = {
      {{}, "http://", ""},
      {{"-url=tour/tour.html"}, "http://", "/tour/tour.html"},
      {{certificate}, "https://", ""},
      {{certificate, "-url=/tour/tour.html?lang=en"}, "https://", "/tour/tour.html?lang=en"},
  };
  for (const Case& c : cases) {
    // -qr=yes makes the code appear although the output here goes into a pipe.
    std::vector<std::string> arguments = {"-open=no", "-qr=yes", "-root=" + dir.path + "/site"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    LauncherProcess launcher(arguments);
    ASSERT_TRUE(launcher.read_until(kReportEnd)) << launcher.output;
    std::string address = reported_address(launcher.output);
    // rfind from position 0 only looks at the start, so this checks that the address begins with
    // the scheme.
    EXPECT_EQ(address.rfind(c.scheme, 0), 0u) << launcher.output;
    // Into a pipe the code comes without colour codes, between the address and the last line.
    EXPECT_EQ(launcher.output.find('\x1b'), std::string::npos);
    auto rows = qr_cells(launcher.output);
    ASSERT_GT(rows.size(), 10u) << launcher.output;
    // The address must come before the first full block, that is, the code is printed under it.
    EXPECT_LT(launcher.output.find(address), launcher.output.find(kFullBlock));
    // The code carries the -url path after the address. "tour/tour.html" appears with one leading
    // slash, and the query string in the last case is kept.
    EXPECT_EQ(decode_qr(rows, dir.path), address + c.path) << launcher.output;
  }
}

TEST(TerminalExtras, RequestLinesShowTimeClientMethodPathStatusBytesAndMilliseconds) {
  TempDir root;
  root.write("present.txt", "present");
  // -log=yes asks for request lines although the output goes into a pipe.
  LauncherProcess launcher({"-open=no", "-log=yes", "-root=" + root.path});
  ASSERT_TRUE(launcher.read_until(kReportEnd)) << launcher.output;
  int port = launcher.port();
  struct Case {
    std::string target;
    std::string shown;  // method, path, status and bytes as the line shows them
  } cases[] = {
      {"/missing.txt", "GET /missing.txt  404  35 bytes"},
      {"/present.txt?version=2", "GET /present.txt  200  7 bytes"},
      {"/a%01b%7Fc%0D%0A.txt", "GET /a\\x01b\\x7Fc\\x0D\\x0A.txt  404  35 bytes"},
  };
  // As the cases show, the line gives the path percent-decoded, shows control bytes as uppercase
  // \x escapes and leaves out the query string. The test also waits for the two blanks after the
  // byte count, so the line has got past it.
  for (const Case& c : cases) {
    http_get(port, c.target);
    ASSERT_TRUE(launcher.read_until(c.shown + "  ", 10000)) << launcher.output;
  }
  std::string lines = text_after_report(launcher.output);
  // regex_match covers the whole text after the report. It must be exactly three lines, each with
  // a time of day, the client padded to a fixed width, the request with its status and byte count,
  // then the milliseconds.
  static const std::regex line(
      "(\\d\\d:\\d\\d:\\d\\d  127\\.0\\.0\\.1        GET /[^\n]*  \\d+ bytes  \\d+ ms\n){3}");
  EXPECT_TRUE(std::regex_match(lines, line)) << lines;
}

TEST(TerminalExtras, RequestLinesFromManyWorkersStayWhole) {
  TempDir root;
  root.write("present.txt", "present");
  LauncherProcess launcher({"-open=no", "-log=yes", "-root=" + root.path});
  ASSERT_TRUE(launcher.read_until(kReportEnd)) << launcher.output;
  int port = launcher.port();
  // Six clients send twenty requests each, alternating between the present file and a missing one
  // named after the client. Their lines are written while other requests are still running, and
  // 120 lines are expected.
  constexpr int kClients = 6;
  constexpr int kRequestsEach = 20;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([port, i] {
      for (int j = 0; j < kRequestsEach; ++j) {
        http_get(port, j % 2 == 0 ? "/present.txt" : "/missing-" + std::to_string(i) + ".txt");
      }
    });
  }
  for (auto& client : clients) client.join();
  std::string lines = all_output_after_stop(&launcher);
  lines = text_after_report(lines);
  static const std::regex whole(
      "\\d\\d:\\d\\d:\\d\\d  127\\.0\\.0\\.1        GET "
      "(/present\\.txt  200  7|/missing-\\d\\.txt  404  35) bytes  \\d+ ms");
  size_t count = 0;
  size_t start = 0;
  for (size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string one = lines.substr(start, end - start);
    // Each line must match on its own, so two lines run together or a torn line fails here.
    EXPECT_TRUE(std::regex_match(one, whole)) << one;
    ++count;
  }
  // After the loop, start is just past the last newline, so any text left after it is a line that
  // was never finished.
  EXPECT_EQ(start, lines.size()) << "an unfinished last line";
  EXPECT_EQ(count, static_cast<size_t>(kClients * kRequestsEach));
}

TEST(TerminalExtras, ShownOnATerminalUnlessTurnedOffAndIntoAPipeOnlyWhenAsked) {
  TempDir root;
  root.write("present.txt", "present");
  const std::string present = "GET /present.txt  200  7 bytes";
  const std::string missing = "GET /missing.txt  404  35 bytes";
  // report, qr_code and lines are what each case expects to see: the address report, the QR code
  // and the request lines.
  struct Case {
    bool on_terminal;
    std::vector<std::string> arguments;
    bool report;
    bool qr_code;
    bool lines;
  } cases[] = {
      {false, {}, true, false, false},
      {false, {"-qr=yes", "-log=yes", "-q"}, false, false, false},
      {true, {}, true, true, true},
      {true, {"-qr=no"}, true, false, true},
      {true, {"-log=no"}, true, true, false},
      {true, {"-q"}, false, false, false},
  };
  for (const Case& c : cases) {
    // Names the case in failure messages, for example "pipe with -qr=yes -log=yes -q".
    std::string label = (c.on_terminal ? "terminal" : "pipe") + std::string(" with");
    for (const auto& argument : c.arguments) label += " " + argument;
    SCOPED_TRACE(label);
    std::vector<std::string> arguments = {"-open=no", "-root=" + root.path};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // The port is chosen here because with -q the launcher reports none. It is passed in with
    // -port.
    int port = free_loopback_port();
    ASSERT_GT(port, 0);
    arguments.push_back("-port=127.0.0.1:" + std::to_string(port));
    LauncherProcess launcher(arguments, c.on_terminal);
    if (c.report) {
      ASSERT_TRUE(launcher.read_until(kReportEnd)) << launcher.output;
    } else {
      ASSERT_TRUE(wait_for_listener(port)) << launcher.output;
    }
    // The server must answer in every case, even when nothing is printed about it.
    EXPECT_NE(present_then_missing(port).find("HTTP/1.1 404"), std::string::npos);
    std::string output = all_output_after_stop(&launcher);
    if (!c.report) {
      EXPECT_EQ(output, "");
      continue;
    }
    std::string lines = text_after_report(output);
    // The full block and the QR colour must be both present or both absent.
    EXPECT_EQ(output.find(kFullBlock) != std::string::npos, c.qr_code) << output;
    EXPECT_EQ(output.find(kQrColour) != std::string::npos, c.qr_code) << output;
    EXPECT_EQ(lines.find(present) != std::string::npos, c.lines) << output;
    // On a terminal the error stands out in colour, and only the error.
    EXPECT_EQ(lines.find("\x1b[33m") != std::string::npos, c.lines) << output;
    if (c.lines) {
      // The colour sequence must come before the missing file's line.
      EXPECT_LT(lines.find("\x1b[33m"), lines.find(missing));
    } else {
      // Without request lines, nothing at all may follow the report.
      EXPECT_EQ(lines, "");
    }
  }
}
