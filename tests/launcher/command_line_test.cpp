// The vexora-server executable as a user meets it: help text, start-up failures and their exit
// statuses, the console report, the interface list, the settings it hands to the server, the
// extra option pairs and the open command. Every launcher here is a real process serving a
// TempDir on a loopback-reachable port; the tests talk to it only through 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "tests/launcher/launcher_process.h"
#include "tests/support/test_support.h"

namespace {

using Arguments = std::vector<std::string>;

// The whole standard output expected whenever -? or -help appears anywhere in the arguments; the
// tests compare it byte for byte, so any change to the launcher's help text, including its blank
// lines, must be made here as well.
const std::string kHelp =
    "\n"
    "vexora Varuzod Azuzov 1.20.3\n"
    "\n"
    "Documentation:\n"
    "  https://vexora.example/docs/README\n"
    "\n"
    "Parameters:\n"
    "  -root=###     ... set the server root folder (default=current folder)\n"
    "  -url=###      ... set a url (relative to root) that should be opened on startup\n"
    "  -interface=#  ... select the network-interface (IP-address)\n"
    "                    use 'list' as parameter to see all available\n"
    "  -port=###     ... set a custom port (default=use a random free port)\n"
    "  -cors=###     ... send the CORS header, true (default) or false\n"
    "  -nocache=#### ... default = send no-cache headers only for textual files\n"
    "                    all = send no-cache headers for all files\n"
    "                    off = no cache control\n"
    "  -open=###     ... default = open the server-url in the default browser\n"
    "                ... no = do not open anything\n"
    "                ... an app-path = call that app with the url as parameter\n"
    "  -cert=###     ... path to a .pem ssl certificate file (for HTTPS usage)\n"
    "  -q            ... quiet, no console output\n"
    "  -? or -help   ... show this help\n"
    "\n"
    "\n";

// The address the launcher shows for a port: the selected network address, or localhost.
std::string expected_address(int index, int port) {
  // Builds the interface list in the test process with the same function the launcher uses, so
  // both agree on which address is index 0.
  enumerate_interfaces();
  // With no listed interface the report names localhost, whatever index was asked for.
  if (interface_count == 0) return "http://localhost:" + std::to_string(port);
  // An index the list cannot supply falls back to the first address; with three interfaces, index
  // 16 or -1 both give interface_list[0].
  if (index < 0 || index >= interface_count) index = 0;
  return std::string("http://") + interface_list[index] + ":" + std::to_string(port);
}

std::string expected_report(const std::string& root, const std::string& address) {
  // The report's heading and its number of blank lines depend on whether any interface was found,
  // so the list is built here too.
  enumerate_interfaces();
  std::string report = "Running localhost server...\n\nLocal folder:\n  " + root + "\n\n";
  if (interface_count == 0) {
    report += "Server address for this computer:\n  " + address + "\n\n";
  } else {
    // The network variant has one more newline than the localhost variant before the closing line.
    report += "Server address for the local network:\n  " + address + "\n\n\n";
  }
  return report + kReportEnd;
}

// A listening socket on all addresses, holding a port the launcher then cannot bind.
struct TakenPort {
  int socket_fd = -1;
  int port = 0;
  TakenPort() {
    socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    // A zeroed address leaves port 0, so the kernel picks a free port; getsockname then reads back
    // which one it picked.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(socket_fd, 1) == 0 &&
        getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      // port stays 0 if any step failed, which the test checks before relying on it.
      port = ntohs(address.sin_port);
    }
  }
  // Closing on destruction releases the port only when the test case has finished with it.
  ~TakenPort() { close(socket_fd); }
};

TEST(LauncherCommandLine, HelpIsPrintedWhereverItStandsAndEndsWithStatusOne) {
  // Each list mixes the help switch with quiet, unknown, miscased or faulty switches: help is
  // printed even under -q, and the bad -port= is never reported.
  const std::vector<Arguments> cases = {
      {"-?"},
      {"-help"},
      {"-q", "-?"},
      {"-help", "-q"},
      {"-port=", "-open=no", "-help"},  // help comes before any start-up failure
      {"-bogus", "-CORS=false", "-?", "-port="},
  };
  for (const auto& arguments : cases) {
    LauncherProcess launcher(arguments);
    // arguments.front() labels a failure with the case's first argument.
    EXPECT_EQ(launcher.wait_for_exit(), 1) << arguments.front();
    EXPECT_EQ(launcher.output, kHelp) << arguments.front();
  }
}

TEST(LauncherCommandLine, FailedStartPrintsTheReasonAndEndsWithStatusOne) {
  TakenPort taken;
  // Without a held port the bind-failure cases would test nothing.
  ASSERT_GT(taken.port, 0);
  std::string port = std::to_string(taken.port);
  std::string bind_error =
      "ERROR: Can't bind to port " + port + "! Try finding another free port!\n";
  struct Case {
    Arguments arguments;
    std::string output;
  };
  // An empty -port= gives an ERROR line with an empty reason, -q silences every message but keeps
  // status 1, an -option= pair with an unknown name echoes that name, and a 5000-character root is
  // refused before start.
  const std::vector<Case> cases = {
      {{"-port="}, "ERROR: \n"},
      {{"-port=" + port}, bind_error},
      {{"-interface=list", "-port=" + port}, bind_error},  // the list comes after the start
      {{"-port=", "-q"}, ""},
      {{"-q", "-port=" + port}, ""},
      {{"-option=bogus=1"}, "ERROR: Invalid option: bogus\n"},
      {{"-option=Document_root=/"}, "ERROR: Invalid option: Document_root\n"},
      // Without "=" the value is empty; the pair follows the launcher's own listening_ports.
      {{"-option=listening_ports"}, "ERROR: warning: listening_ports: duplicate option\n"},
      {{"-root=" + std::string(5000, 'r')}, "ERROR: -root= value is too long\n"},
  };
  for (const auto& c : cases) {
    Arguments arguments = c.arguments;
    // -open=no goes last in every case, so nothing is opened if a case unexpectedly gets past
    // start-up.
    arguments.push_back("-open=no");
    LauncherProcess launcher(arguments);
    EXPECT_EQ(launcher.wait_for_exit(), 1) << c.arguments.front();
    EXPECT_EQ(launcher.output, c.output) << c.arguments.front();
  }
}

TEST(LauncherCommandLine, InterfaceListIsPrintedEvenWhenQuietThenStatusZero) {
  enumerate_interfaces();
  std::string expected;
  // One line per interface in list order, then one blank line; -q does not suppress it and the
  // argument order does not matter.
  for (int i = 0; i < interface_count; i++) {
    expected += "interface " + std::to_string(i) + ": " + interface_list[i] + "\n";
  }
  expected += "\n";
  for (const Arguments& arguments :
       {Arguments{"-interface=list", "-q"}, Arguments{"-q", "-interface=list", "-open=no"}}) {
    LauncherProcess launcher(arguments);
    EXPECT_EQ(launcher.wait_for_exit(), 0);
    EXPECT_EQ(launcher.output, expected);
  }
}

TEST(LauncherCommandLine, ReportShowsFolderAndAddressThenServesWithTheLaunchersSettings) {
  TempDir root;
  root.write("notes.txt", "some notes");
  root.write("alpha.txt", "a");
  root.write("zeta.png", "not really a picture");
  // -open=no keeps the launcher from opening anything while the report and the answers are
  // checked.
  LauncherProcess launcher({"-root=" + root.path, "-open=no"});
  // Waiting for the report's last line puts the whole report in output before it is compared; on
  // timeout the output so far is printed.
  ASSERT_TRUE(launcher.read_until(kReportEnd)) << launcher.output;
  // port() reads the number after the first scheme in the output, which is on the report's address
  // line.
  int port = launcher.port();
  EXPECT_EQ(launcher.output, expected_report(root.path, expected_address(0, port)));

  // Text files carry the no-cache block and the CORS line, other files only the CORS line.
  HttpResponse text = http_get(port, "/notes.txt");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.body, "some notes");
  EXPECT_EQ(text.header("Cache-Control"), "no-cache, must-revalidate");
  EXPECT_EQ(text.header("Access-Control-Allow-Origin"), "*");
  HttpResponse picture = http_get(port, "/zeta.png");
  EXPECT_FALSE(picture.has_header("Cache-Control"));
  EXPECT_EQ(picture.header("Access-Control-Allow-Origin"), "*");

  // The listing is sorted by type first ("Image" before "Text"), then by name, and the Type
  // column carries the marker.
  HttpResponse listing = http_get(port, "/");
  // The down marker next to the Type heading shows the listing starts out sorted by type.
  EXPECT_NE(listing.body.find("Type</a><div class=\"sort sort_dn\">"), std::string::npos);
  // zeta.png must come before alpha.txt although its name sorts later, because its type sorts
  // first.
  size_t zeta = listing.body.find("zeta.png");
  size_t alpha = listing.body.find("alpha.txt");
  size_t notes = listing.body.find("notes.txt");
  // Only notes is asserted as found; a missing zeta or alpha yields npos, the largest size_t, so
  // one of the order checks below fails anyway.
  ASSERT_NE(notes, std::string::npos);
  EXPECT_LT(zeta, alpha);
  EXPECT_LT(alpha, notes);
}

TEST(LauncherCommandLine, DefaultRootIsTheExecutablesFolder) {
  char resolved[PATH_MAX];
  // realpath gives the absolute form of the executable's path, which is how the launcher prints
  // its folder.
  ASSERT_NE(realpath(VX_LAUNCHER_PATH, resolved), nullptr);
  std::string folder = resolved;
  // Keeps everything up to and including the last slash, e.g. /build/bin/vexora-server becomes
  // /build/bin/, the trailing slash being part of the expected report.
  folder.erase(folder.rfind('/') + 1);
  LauncherProcess launcher({"-open=no"});
  ASSERT_TRUE(launcher.read_until(kReportEnd)) << launcher.output;
  EXPECT_EQ(launcher.output, expected_report(folder, expected_address(0, launcher.port())));
}

TEST(LauncherCommandLine, CacheAndCorsArgumentsReachTheServer) {
  TempDir root;
  root.write("a.txt", "text");
  root.write("b.png", "png");
  struct Case {
    Arguments arguments;
    bool text_no_cache;
    bool picture_no_cache;
    bool cors;
  };
  // The defaults are no-cache headers for text only and CORS on; switches in other letter case
  // leave both defaults as they are.
  const std::vector<Case> cases = {
      {{"-nocache=all"}, true, true, true},
      {{"-nocache=off"}, false, false, true},
      {{"-nocache=all", "-nocache=default"}, true, false, true},  // the later one wins
      {{"-cors=false"}, true, false, false},
      {{"-cors=false", "-cors=true"}, true, false, true},
      {{"-CORS=false", "-NOCACHE=off"}, true, false, true},  // other spellings are ignored
  };
  for (const auto& c : cases) {
    Arguments arguments = c.arguments;
    // Root and -open=no come after the case's own switches, so a case cannot override them.
    arguments.insert(arguments.end(), {"-root=" + root.path, "-open=no"});
    LauncherProcess launcher(arguments);
    ASSERT_TRUE(launcher.read_until(kReportEnd)) << launcher.output;
    HttpResponse text = http_get(launcher.port(), "/a.txt");
    HttpResponse picture = http_get(launcher.port(), "/b.png");
    ASSERT_EQ(text.status, 200);
    ASSERT_EQ(picture.status, 200);
    EXPECT_EQ(text.has_header("Cache-Control"), c.text_no_cache) << c.arguments.front();
    EXPECT_EQ(text.has_header("Pragma"), c.text_no_cache) << c.arguments.front();
    EXPECT_EQ(picture.has_header("Cache-Control"), c.picture_no_cache) << c.arguments.front();
    EXPECT_EQ(text.has_header("Access-Control-Allow-Origin"), c.cors) << c.arguments.front();
    EXPECT_EQ(picture.has_header("Access-Control-Allow-Origin"), c.cors) << c.arguments.front();
  }
}

TEST(LauncherCommandLine, InterfaceNumberSelectsTheShownAddress) {
  // Enumerating first makes interface_count known when deciding whether index 1 exists.
  enumerate_interfaces();
  struct Case {
    std::string argument;
    int index;
  };
  // Out-of-range, negative and non-numeric values are expected to show the first address:
  // -interface=x is given index 0 directly, while 16, -1 and ' 99' reach index 0 through
  // expected_address's fallback.
  std::vector<Case> cases = {{"-interface=0", 0},
                             {"-interface=16", 16},
                             {"-interface=-1", -1},
                             {"-interface=x", 0},
                             {"-interface= 99", 99}};
  if (interface_count > 1) cases.push_back({"-interface=1", 1});
  for (const auto& c : cases) {
    LauncherProcess launcher({c.argument, "-open=no"});
    ASSERT_TRUE(launcher.read_until(kReportEnd)) << launcher.output;
    std::string address = expected_address(c.index, launcher.port());
    // Searching for the address between the report's indent and a newline keeps it from matching
    // inside a longer address.
    EXPECT_NE(launcher.output.find("\n  " + address + "\n"), std::string::npos)
        << c.argument << "\n"
        << launcher.output;
  }
}

TEST(LauncherCommandLine, ExtraOptionPairsFollowTheLaunchersOwn) {
  TempDir root;
  root.write("start.txt", "the start page");
  root.write("index.html", "the usual index");
  // index_files is also one of the launcher's pairs: the last value given wins.
  LauncherProcess launcher({"-root=" + root.path, "-open=no", "-option=index_files=none.txt",
                            "-option=index_files=start.txt"});
  ASSERT_TRUE(launcher.read_until(kReportEnd)) << launcher.output;
  // Both start.txt and index.html exist, so the body shows which index_files setting was in force.
  HttpResponse top = http_get(launcher.port(), "/");
  EXPECT_EQ(top.status, 200);
  EXPECT_EQ(top.body, "the start page");
}

// An application given with -open= is called with the address (and the start URL) as its one
// argument; it records what it got.
TEST(LauncherCommandLine, OpenCommandCallsTheApplicationWithTheAddress) {
  TempDir scratch;
  std::string record = scratch.path + "/arguments";
  // The script writes its argument count and each argument on a line of their own to a temporary
  // file and then renames it, so the test never reads a half-written record; the space in the
  // script's name checks that the path reaches the launcher intact.
  std::string application =
      scratch.write("open app.sh", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record +
                                       ".tmp' && mv '" + record + ".tmp' '" + record + "'\n");
  ASSERT_EQ(chmod(application.c_str(), 0755), 0);
  struct Case {
    Arguments arguments;
    std::string suffix;
  };
  // Each case's switches follow -open=application; the suffix is what -url= adds to the address:
  // an empty -url= adds nothing, a leading slash is not doubled, the later -url= wins, and a later
  // -open= overrides -open=no.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"-url="}, ""},
      {{"-url=tour/index.html"}, "/tour/index.html"},
      {{"-url=/tour/index.html"}, "/tour/index.html"},
      {{"-url=first.html", "-url=second.html"}, "/second.html"},
      {{"-open=no", "-open=" + application}, ""},
  };
  for (const auto& c : cases) {
    // Removing the record before each case keeps a file left by the previous launcher from ending
    // the wait.
    unlink(record.c_str());
    Arguments arguments = {"-root=" + scratch.path, "-open=" + application};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    LauncherProcess launcher(arguments);
    ASSERT_TRUE(launcher.read_until(kReportEnd)) << launcher.output;
    std::string address = expected_address(0, launcher.port());
    // Polls up to 2000 times at 10 ms, about 20 seconds, for the renamed record to appear.
    for (int i = 0; i < 2000 && access(record.c_str(), F_OK) != 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(read_file(record), "1\n" + address + c.suffix + "\n");
    // The application has ended; the server keeps serving.
    EXPECT_EQ(http_get(launcher.port(), "/").status, 200);
  }
}

}  // namespace
