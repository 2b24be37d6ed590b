// A stand-in for the Garrowin protection server, so that the manager can be
// tried out end to end. It takes "--config FILE", prints a few start-up
// lines, serves a small page and a mitigation list on 127.0.0.1 at the
// configured server port, reports its state every few seconds and ends
// with status 0 on SIGINT or SIGTERM (Ctrl+C or Ctrl+Break on Windows, the
// latter being how the manager asks it to stop there). A top-level "dev_mode: true" line in
// the configuration makes it announce a development mode.
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
constexpr int kSendFlags = 0;
void closeSocket(Socket s) { ::closesocket(s); }
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
// MSG_NOSIGNAL makes a send to a peer that has gone return an error instead of raising SIGPIPE, so
// reply can simply give up on that connection.
constexpr int kSendFlags = MSG_NOSIGNAL;
void closeSocket(Socket s) { ::close(s); }
#endif

// The initial values stand for whatever the configuration leaves out or gives in a form
// parseConfig rejects; only configPath has no usable default, and main refuses to go on without
// it.
struct Settings {
  std::string configPath;
  std::string edgeName = "edge-1";
  int port = 8080;
  bool devMode = false;
};

// Atomic because each connection's thread adds to it while the status thread reads it.
std::atomic<long> requestsServed{0};
// A steady clock keeps the reported uptime right when the system time is changed.
const auto startTime = std::chrono::steady_clock::now();

// Stripping '\r' matters because the configuration is opened in binary mode, so CRLF files still
// carry it at the end of each line. Text that is all blanks gives an empty string.
std::string trim(const std::string& s) {
  auto begin = s.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  auto end = s.find_last_not_of(" \t\r");
  return s.substr(begin, end - begin + 1);
}

// Removes one surrounding pair of double quotes and interprets no escapes. The size check keeps a
// lone quote from counting as both ends.
std::string unquote(std::string v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// A small reading of the YAML: sections at the top level, "key: value"
// lines indented below them, comments after " #".
void parseConfig(const std::string& text, Settings& s) {
  std::istringstream in(text);
  // The section is the latest top-level key that had no value of its own; indented lines are read
  // against it.
  std::string section, line;
  while (std::getline(in, line)) {
    if (auto hash = line.find(" #"); hash != std::string::npos) line.erase(hash);
    // A comment in the first column has no space before its '#', so the cut above misses it. An
    // indented comment is cut down to blanks and dropped by the empty check below.
    if (!line.empty() && line[0] == '#') continue;
    // Taken from the untrimmed line, since trimming removes the indentation that separates
    // top-level keys from section entries.
    const bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    const std::string t = trim(line);
    if (t.empty()) continue;
    // Only the first colon splits the line, so "name: a:b" gives the key "name" and the value
    // "a:b".
    const auto colon = t.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = trim(t.substr(0, colon));
    const std::string value = unquote(trim(t.substr(colon + 1)));
    if (!indented) {
      // "server:" opens a section, while a top-level key with a value, such as "dev_mode: true",
      // closes the current one, so indented lines after it belong to no section.
      section = value.empty() ? key : "";
      if (key == "dev_mode") s.devMode = value == "true";
      continue;
    }
    if (section == "server" && key == "port") {
      // Text without leading digits converts to 0, so the range check turns away words and 0 as
      // well as 70000, and the port set earlier stays.
      int port = std::atoi(value.c_str());
      if (port > 0 && port < 65536) s.port = port;
    } else if (section == "edge" && key == "name" && !value.empty()) {
      s.edgeName = value;
    }
  }
}

const char* kPage =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Garrowin (demo)</title>"
    "<style>body{font-family:sans-serif;margin:2em;background:#10151c;color:#e6edf3}"
    "code{color:#7ee787}</style></head><body>\n"
    "<h1>Garrowin protection server</h1>\n"
    "<p>This is the demo build. Traffic and mitigations are simulated.</p>\n"
    "<p>Active mitigations: <a href=\"/api/mitigations\"><code>/api/mitigations</code></a></p>\n"
    "</body></html>\n";

const char* kMitigations =
    "[{\"id\":1,\"prefix\":\"203.0.113.7/32\",\"action\":\"null_route\",\"list\":\"GARROWIN_NR\","
    "\"reason\":\"UDP flood 2.1 Mpps\",\"expires_in\":3600},"
    "{\"id\":2,\"prefix\":\"198.51.100.0/24\",\"action\":\"inbound_block\","
    "\"list\":\"GARROWIN_INBOUND\",\"reason\":\"SYN flood 450 kpps\",\"expires_in\":1800}]\n";

// For HEAD the Content-Length is still that of the full body, but the body itself is left out.
void reply(Socket fd, int code, const char* reason, const char* type, const std::string& body,
           bool head) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reason +
                    "\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n";
  if (!head) out += body;
  std::size_t done = 0;
  // A send may take only part of the data, so the loop carries on from what was accepted. On an
  // error the rest is dropped, and the caller closes the socket.
  while (done < out.size()) {
    auto n = ::send(fd, out.data() + done, static_cast<int>(out.size() - done), kSendFlags);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Runs on its own thread for each connection and owns fd: every path through it reaches the single
// close at the end.
void serveConnection(Socket fd) {
  std::string request;
  char buf[2048];
  // Searching the whole text again after each read finds a blank line split across two reads. The
  // size is tested before reading, so the request can reach 16383 + 2048 = 18431 bytes at most.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
    auto n = ::recv(fd, buf, static_cast<int>(sizeof buf), 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  // A peer that sends nothing leaves the method empty and is answered with 405 like any other
  // unsupported method.
  std::istringstream line(request.substr(0, request.find("\r\n")));
  std::string method, target;
  line >> method >> target;
  // The query is ignored when routing: "/?x=1" is served as "/".
  const std::string path = target.substr(0, target.find('?'));
  const bool head = method == "HEAD";
  if (method != "GET" && !head) {
    reply(fd, 405, "Method Not Allowed", "text/plain; charset=utf-8", "Method not allowed\n", head);
  } else if (path == "/") {
    reply(fd, 200, "OK", "text/html; charset=utf-8", kPage, head);
  } else if (path == "/api/mitigations") {
    reply(fd, 200, "OK", "application/json", kMitigations, head);
  } else {
    reply(fd, 404, "Not Found", "text/plain; charset=utf-8", "404 page not found\n", head);
  }
  // Counts every connection that was answered, including those given 404 or 405.
  ++requestsServed;
  closeSocket(fd);
}

std::string listenError;

std::string lastSocketError() {
#ifdef _WIN32
  return "socket error " + std::to_string(::WSAGetLastError());
#else
  return std::strerror(errno);
#endif
}

Socket listenOn(int port) {
#ifdef _WIN32
  Socket fd = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == kNoSocket) return kNoSocket;
  // Windows' SO_REUSEADDR would let two servers share the port.
  BOOL exclusive = TRUE;
  ::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
#else
  Socket fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  // Lets a restarted server bind the port while connections of the previous run are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    // Read before the socket is closed, because closing can overwrite the last error.
    const std::string error = lastSocketError();
    closeSocket(fd);
    listenError = error;
    return kNoSocket;
  }
  return fd;
}

void acceptLoop(Socket listener) {
  for (;;) {
#ifdef _WIN32
    Socket fd = ::accept(listener, nullptr, nullptr);
    if (fd == kNoSocket) {
      if (::WSAGetLastError() == WSAECONNRESET) continue;
      return;
    }
#else
    Socket fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up before being accepted is no reason to stop;
      // other errors end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
#endif
    // The new thread takes over fd, and a slow client does not hold up the next accept.
    std::thread(serveConnection, fd).detach();
  }
}

void statusLoop() {
  long flows = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // Simulated growth that varies a little: the total goes from 0 to 1200, then, as 1200 % 7 is
    // 3, by 1293 to 2493.
    flows += 1200 + (flows % 7) * 31;
    auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                               startTime).count();
    std::printf("status: uptime %llds, flows analysed %ld, active mitigations 2, requests served %ld\n",
                static_cast<long long>(up), flows, requestsServed.load());
  }
}

int usage(const std::string& self) {
  std::fprintf(stderr, "usage: %s --config FILE\n", self.c_str());
  return 2;
}

#ifdef _WIN32
// The stop request: Ctrl+C, Ctrl+Break (what the manager sends) or the
// console closing. The handler runs on a thread of its own. A logoff is not
// one: every console process gets it when any user logs off, also a server
// started by the manager's service, which must outlive an administrator's
// logoff. The default handler then leaves it running (the system ends an
// interactive session's processes by itself).
HANDLE stopEvent = nullptr;
const char* stopName = "Ctrl+Break";
BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event == CTRL_LOGOFF_EVENT) return FALSE;
  stopName = event == CTRL_C_EVENT ? "Ctrl+C" : event == CTRL_BREAK_EVENT ? "Ctrl+Break" : "console close";
  ::SetEvent(stopEvent);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  ::Sleep(5000);  // let main finish its lines
  return TRUE;
}

// The arguments as UTF-8, whatever the ANSI code page.
std::vector<std::string> arguments(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  for (int i = 0; wide && i < n; ++i) {
    // With a length of -1 the size includes the terminating null: "abc" needs 4 bytes and gives a
    // string of 3.
    int size = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string a(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, a.data(), size, nullptr, nullptr);
    out.push_back(a);
  }
  ::LocalFree(wide);
  return out;
}

// The UTF-8 path is widened first, so names outside the ANSI code page open too.
std::ifstream openConfig(const std::string& path) {
  int size = ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), size);
  return std::ifstream(std::filesystem::path(wide), std::ios::binary);
}
#else
std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }
std::ifstream openConfig(const std::string& path) { return std::ifstream(path, std::ios::binary); }
#endif

}  // namespace

int main(int argc, char** rawArgv) {
  const std::vector<std::string> argv = arguments(argc, rawArgv);
  argc = static_cast<int>(argv.size());
  // The manager reads our output through pipes: one line at a time.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);

  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A "--config" with nothing after it fails this test and ends in the usage message.
    if (arg == "--config" && i + 1 < argc) {
      s.configPath = argv[++i];
    } else if (arg.rfind("--config=", 0) == 0) {
      s.configPath = arg.substr(9);
    } else if (arg == "--setup" || arg == "--setup-web") {
      std::printf("The setup wizard is not part of the demo build; edit the configuration instead.\n");
      return 0;
    } else {
      return usage(argv[0]);
    }
  }
  if (s.configPath.empty()) return usage(argv[0]);

  {
    // Closed once read, so that the file can be replaced while this runs.
    std::ifstream file = openConfig(s.configPath);
    if (!file) {
      std::fprintf(stderr, "garrowin: cannot read the configuration %s: %s\n", s.configPath.c_str(),
                   std::strerror(errno));
      return 2;
    }
    std::stringstream content;
    content << file.rdbuf();
    parseConfig(content.str(), s);
  }

#ifdef _WIN32
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  // Created before the handler is registered, since the handler signals it. It is a manual-reset
  // event, so a stop request arriving during start-up is still seen by the wait below.
  stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
  // Taken by sigwait below; every thread started from here inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Once blocked, a stop signal that arrives during start-up stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
#endif

  std::printf("Garrowin protection server (demo build) starting\n");
  std::printf("Configuration: %s\n", s.configPath.c_str());
  std::printf("Edge: %s\n", s.edgeName.c_str());
  std::fprintf(stderr, "warning: demo build: traffic and mitigations are simulated, no router is contacted\n");
  if (s.devMode) std::printf("Running in DEV MODE: detection thresholds are relaxed\n");

  // The address is announced only after this succeeds, so a client that reacts to that line can
  // already connect.
  Socket listener = listenOn(s.port);
  if (listener == kNoSocket) {
    std::fprintf(stderr, "garrowin: cannot listen on 127.0.0.1:%d: %s\n", s.port,
                 listenError.c_str());
    return 1;
  }
  std::printf("Web interface at http://127.0.0.1:%d\n", s.port);
  std::printf("NetFlow collector ready (simulated)\n");
  std::thread(acceptLoop, listener).detach();
  std::thread(statusLoop).detach();

#ifdef _WIN32
  ::WaitForSingleObject(stopEvent, INFINITE);
  std::printf("Received %s, shutting down...\n", stopName);
#else
  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  // The set holds just these two signals, so anything but SIGINT is SIGTERM.
  std::printf("Received %s, shutting down...\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
#endif
  std::printf("Garrowin server stopped\n");
  // _Exit does not flush the standard streams, so the last lines could be lost without this.
  std::fflush(stdout);
  // Ends the process without running static destructors, as the detached threads may still be
  // using those objects.
  std::_Exit(0);
}
