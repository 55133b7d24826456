// Private nginx and tinyproxy instances for tests (see net_nginx.h).
#include "testing/net_nginx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace vnxtest {

namespace {

using Clock = std::chrono::steady_clock;

// Starts argv[0] with the arguments, its output into logPath; -1 on failure.
pid_t Spawn(const std::vector<std::string>& args, const std::string& logPath) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // When the log cannot be opened, the child keeps the inherited output and still starts the
  // program.
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  // A failed execv ends the child with _exit, which skips the exit handlers and buffered output
  // copied from the test process.
  _exit(127);
}

// SIGTERM, then SIGKILL when the process has not ended within 3 seconds.
void Stop(pid_t pid) {
  // Servers that never started carry pid -1, which kill would take as every process the caller may
  // signal.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  auto end = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < end) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// This also reaps the child, so it can answer true only once for a given pid.
bool Exited(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; }

// Starts the peer and waits until it listens on port. Returns its pid, or
// -1 when it could not start or did not come up (it is stopped then).
pid_t StartListening(const std::vector<std::string>& args, const std::string& logPath, uint16_t port) {
  pid_t pid = Spawn(args, logPath);
  if (pid < 0) return -1;
  // FreePort's choice may be taken by another process before the server binds it. That process
  // would then answer the connection while our child exits, so both conditions are needed.
  if (WaitForPort(port, 5000) && !Exited(pid)) return pid;
  Stop(pid);
  return -1;
}

}  // namespace

// Probes with a real TCP connection about every 20 ms and closes it at once, so the server sees
// one empty connection from a successful probe. A timeoutMs of 0 returns false without trying.
bool WaitForPort(uint16_t port, int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Each try uses a new socket, because the state of a socket after a failed connect is not
    // portable to rely on.
    bool up = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    if (up) return true;
    usleep(20000);
  }
  return false;
}

NginxServer::NginxServer(const NginxOptions& options) {
  root_ = options.documentRoot.empty() ? dir_ / "www" : options.documentRoot;
  // The result is ignored because a caller's documentRoot normally exists already, and mkdir then
  // just fails and leaves it as it is.
  mkdir(root_.c_str(), 0755);
  mkdir((dir_ / "logs").c_str(), 0755);
  mkdir((dir_ / "temp").c_str(), 0755);
  std::string upstream;
  // The slash that ends proxy_pass makes nginx replace the location prefix, so "/upstream/a"
  // reaches the upstream as "/a". With port 0 the text stays empty and adds nothing to the
  // configuration.
  if (options.upstreamPort) {
    upstream = "    location /upstream/ {\n"
               "      proxy_pass http://127.0.0.1:" + std::to_string(options.upstreamPort) + "/;\n"
               "      proxy_http_version 1.1;\n"
               "      proxy_buffering off;\n"
               "    }\n";
  }
  // A new port is drawn for each try, since another process can take one between FreePort and
  // nginx's bind. A configuration that nginx rejects fails all five tries and leaves ok_ false.
  for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
    port_ = FreePort();
    // Running without daemon and master keeps nginx in the very process that was forked, so pid_
    // is the one to signal. The temp paths point into dir_, so the system's own directories need
    // not be writable. In these expressions "/" binds tighter than "+", so each path is joined
    // before it is added to the text.
    std::string conf =
        "daemon off;\n"
        "master_process off;\n"
        "pid " + dir_ / "nginx.pid" + ";\n"
        "error_log " + dir_ / "logs/error.log" + " info;\n"
        "events { worker_connections 64; }\n"
        "http {\n"
        "  default_type application/octet-stream;\n"
        "  log_format plain '\"$request\" $status $body_bytes_sent $connection';\n"
        "  access_log " + dir_ / "logs/access.log" + " plain;\n"
        "  client_body_temp_path " + dir_ / "temp/body" + ";\n"
        "  proxy_temp_path " + dir_ / "temp/proxy" + ";\n"
        "  fastcgi_temp_path " + dir_ / "temp/fastcgi" + ";\n"
        "  uwsgi_temp_path " + dir_ / "temp/uwsgi" + ";\n"
        "  scgi_temp_path " + dir_ / "temp/scgi" + ";\n"
        "  server {\n"
        "    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
        "    server_name localhost;\n"
        "    root " + root_ + ";\n"
        "    location /chunked/ {\n"
        "      alias " + root_ + "/;\n"
        // A substitution filter that never matches: the bytes stay the same
        // but the length is no longer known up front, so nginx chunks them.
        "      sub_filter_types *;\n"
        "      sub_filter '@@vnx-never-present@@' '';\n"
        "      sub_filter_once off;\n"
        "    }\n" + upstream + options.extraServerConfig +
        "  }\n"
        "}\n";
    WriteFile(dir_ / "nginx.conf", conf);
    // The separate stderr.log catches what nginx prints before it has opened its configured error
    // log; errorLog() returns both.
    pid_ = StartListening({"/usr/sbin/nginx", "-p", dir_.path(), "-c", dir_ / "nginx.conf"},
                          dir_ / "logs/stderr.log", port_);
    ok_ = pid_ > 0;
  }
}

// The process is stopped in the destructor body, before the member dir_ that holds its files is
// destroyed.
NginxServer::~NginxServer() { Stop(pid_); }

std::string NginxServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string NginxServer::accessLog(size_t minLines) const {
  std::string log = ReadFile(dir_ / "logs/access.log");
  // At most 100 rounds of 20 ms give the two seconds. Counting newlines leaves out a line that is
  // only partly written. After the limit the caller gets whatever is there, even if it is fewer
  // than minLines.
  for (int i = 0; i < 100 && size_t(std::count(log.begin(), log.end(), '\n')) < minLines; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = ReadFile(dir_ / "logs/access.log");
  }
  return log;
}

std::string NginxServer::errorLog() const {
  return ReadFile(dir_ / "logs/error.log") + ReadFile(dir_ / "logs/stderr.log");
}

TinyproxyServer::TinyproxyServer(const std::string& user, const std::string& password) {
  chmod(dir_.path().c_str(), 0755);
  for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
    port_ = FreePort();
    std::string conf = "Port " + std::to_string(port_) + "\n"
                       "Listen 127.0.0.1\n"
                       "Timeout 30\n"
                       "LogFile \"" + dir_ / "tinyproxy.log" + "\"\n"
                       "LogLevel Info\n"
                       "MaxClients 16\n"
                       "Allow 127.0.0.1\n"
                       "ViaProxyName \"vnxtest\"\n";
    // Started by root, tinyproxy switches to the configured user and group; naming root leaves its
    // identity unchanged.
    if (getuid() == 0) conf += "User root\nGroup root\n";
    // The two values are written unquoted and separated by a space, so neither may contain
    // whitespace. Without this line the proxy asks for no credentials.
    if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
    WriteFile(dir_ / "tinyproxy.conf", conf);
    // The -d option keeps tinyproxy in the foreground, so the forked pid is the proxy itself.
    pid_ = StartListening({"/usr/bin/tinyproxy", "-d", "-c", dir_ / "tinyproxy.conf"}, dir_ / "stderr.log", port_);
    ok_ = pid_ > 0;
  }
}

TinyproxyServer::~TinyproxyServer() { Stop(pid_); }

std::string TinyproxyServer::log() const {
  return ReadFile(dir_ / "tinyproxy.log") + ReadFile(dir_ / "stderr.log");
}

}  // namespace vnxtest
