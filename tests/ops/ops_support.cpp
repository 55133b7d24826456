// Installation, lab project and detached-process helpers of the operations
// tests (see ops_support.h).
#include "testing/child.h"
#include "tests/ops/ops_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

namespace opstest {

namespace {

// Wraps one argument in single quotes for the shell. A quote inside closes the string, adds an
// escaped quote and opens it again, so a'b becomes 'a'\''b'. Other characters need no escape
// between single quotes.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Runs a command with a time limit, standard error folded into out.
int Run(const std::string& command, std::string* out) {
  // The limit covers just the first program in command, so pass a single program with its
  // arguments, not a chain. A run that exceeds 120 seconds returns timeout's own status, 124,
  // which callers treat like other failures.
  return vnxtest::Shell("timeout 120 " + command + " 2>&1", out);
}

}  // namespace

// Installs the build tree under root_. The command's output is kept in log_ whether or not it
// succeeds, so a failed test can print it.
Installation::Installation() {
  std::string out;
  int rc = Run(Quote(VNX_CMAKE_COMMAND) + " --install " + Quote(VNX_BINARY_DIR) + " --prefix " +
                   Quote(root_.path()),
               &out);
  log_ = out;
  ok_ = rc == 0;
  // Other users (the service's unprivileged user) must reach the programs.
  chmod(root_.path().c_str(), 0755);
}

Lab::Lab(const Installation& inst, int units, const std::string& unitOptions) : inst_(inst) {
  chmod(root_.path().c_str(), 0755);
  const std::string key = std::string(VNX_BINARY_DIR) + "/corekey/";
  const std::string project = root_ / "project";
  const std::string bundle = root_ / "Core_1.vnx";
  std::string out;
  // The lab steps of docs/operations.md, with the installed tools.
  const std::string steps[] = {
      Quote(inst_ / "bin/vnxsign") + " bundle " + Quote(key + "private.pem") + " " + Quote(key + "public.key") +
          " " + Quote(inst_ / "libexec/vornex/samplecore") + " " + Quote(bundle),
      Quote(inst_ / "bin/vnxserver") + " init " + Quote(project),
      Quote(inst_ / "bin/vnxserver") + " add-core " + Quote(project) + " 1 " + Quote(bundle),
      Quote(inst_ / "bin/vnxserver") + " add-units " + Quote(project) + " " + std::to_string(units) + " " +
          unitOptions,
  };
  // Order matters: the bundle must exist before add-core takes it, and the project before cores
  // and units are added. The first failing step ends construction before a server is forked, with
  // that step's output last in log_.
  for (const std::string& step : steps) {
    std::string one;
    int rc = Run(step, &one);
    log_ += "$ " + step + "\n" + one;
    if (rc != 0) return;
  }
  assignPort_ = vnxtest::FreePort();
  // Redrawn until all three numbers differ, since the server is given each one for a separate
  // listener.
  do assign2Port_ = vnxtest::FreePort(); while (assign2Port_ == assignPort_);
  do workPort_ = vnxtest::FreePort(); while (workPort_ == assignPort_ || workPort_ == assign2Port_);

  const std::string serverLog = root_ / "server.log";
  server_ = fork();
  if (server_ == 0) {
    int fd = open(serverLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(fd, 1);
    dup2(fd, 2);
    dup2(in, 0);
    const std::string bin = inst_ / "bin/vnxserver";
    const std::string a = std::to_string(assignPort_), b = std::to_string(assign2Port_),
                      c = std::to_string(workPort_);
    execl(bin.c_str(), "vnxserver", "run", project.c_str(), "--listen", "127.0.0.1", "--assign-port", a.c_str(),
          "--assign2-port", b.c_str(), "--work-port", c.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl failed. _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(127);
  }
  // Up to 200 looks, 50 ms apart, give the server about ten seconds to print its ready line. If it
  // ends first, waitpid reaps it and server_ becomes -1, so the destructor does not signal a
  // process number that may since belong to another process.
  for (int i = 0; i < 200 && server_ > 0; i++) {
    if (vnxtest::ReadFile(serverLog).find("vnxserver: ready") != std::string::npos) {
      ok_ = true;
      break;
    }
    if (waitpid(server_, nullptr, WNOHANG) == server_) {
      server_ = -1;
      break;
    }
    SleepMs(50);
  }
  log_ += vnxtest::ReadFile(serverLog);
}

// Allows about five seconds after SIGTERM (100 looks of 50 ms), then kills. Either way the server
// is reaped before the destructor returns.
Lab::~Lab() {
  if (server_ <= 0) return;
  kill(server_, SIGTERM);
  for (int i = 0; i < 100; i++) {
    if (waitpid(server_, nullptr, WNOHANG) == server_) return;
    SleepMs(50);
  }
  kill(server_, SIGKILL);
  waitpid(server_, nullptr, 0);
}

std::string Lab::Report() const {
  std::string out;
  Run(Quote(inst_ / "bin/vnxserver") + " report " + Quote(root_ / "project"), &out);
  return out;
}

int Lab::Returned() const {
  // "Units: 3 in all, 0 waiting, 0 out with clients, 3 returned (...)"
  const std::string report = Report();
  size_t at = report.find(" returned");
  if (at == std::string::npos) return -1;
  // For "3 returned", at is the blank after the 3, so the search starts one character earlier and
  // finds the blank before it. atoi then reads the 3 and stops at the next blank.
  size_t begin = report.rfind(' ', at - 1);
  if (begin == std::string::npos) return -1;
  return std::atoi(report.c_str() + begin + 1);
}

int Lab::WaitReturned(int want, int timeoutMs, pid_t client) const {
  int n = -1;
  // waited adds up only the sleeps. Every look also runs the report command, so the real time can
  // exceed timeoutMs. A report without a count yields -1, which is below a normal target and
  // simply leads to another look.
  for (int waited = 0;; waited += 250) {
    n = Returned();
    if (n >= want || waited >= timeoutMs) return n;
    if (client > 0 && kill(client, 0) != 0) return n;
    SleepMs(250);
  }
}

Detached::Detached(const Launch& launch) {
  const pid_t parent = getpid();
  pid_ = fork();
  // The child's setsid makes its group number equal to its pid, so the parent can record the group
  // without hearing from the child.
  if (pid_ > 0) groups_.insert(pid_);
  if (pid_ != 0) return;
  // Child: a session of its own, like a service.
  setsid();
  if (chdir(launch.dir.c_str()) != 0) _exit(126);
  umask(mode_t(launch.umask));
  if (launch.nice) setpriority(PRIO_PROCESS, 0, launch.nice);
  // Groups go before the user: once the user has given up root, the process may no longer change
  // its groups. A negative gid or uid leaves that part of the account as it is.
  if (launch.gid >= 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(launch.gid, launch.gid, launch.gid) != 0) _exit(125);
  }
  if (launch.uid >= 0 && setresuid(launch.uid, launch.uid, launch.uid) != 0) _exit(125);
  // Ended with the test, should the test itself be killed (a time-out)
  // before it stops the program: its own session keeps it from any signal
  // the test's group gets. Set after the change of account, which clears it.
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // If the parent died before prctl took effect, no death signal would come. A changed parent pid
  // reveals that case.
  if (getppid() != parent) _exit(123);
  // Opened after chdir and the change of account, so a relative path falls in launch.dir and a new
  // file belongs to the target user.
  int out = open(launch.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  int in = open("/dev/null", O_RDONLY);
  if (out < 0 || in < 0) _exit(124);
  dup2(out, 1);
  dup2(out, 2);
  dup2(in, 0);
  // The arrays borrow the strings in launch, which live until execve replaces the process. execve
  // does no PATH search, so argv[0] must be a usable path, and the program sees launch.env as its
  // whole environment.
  std::vector<char*> argv, env;
  for (const std::string& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : launch.env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  execve(argv[0], argv.data(), env.data());
  _exit(127);
}

Detached::~Detached() {
  if (pid_ <= 0) return;
  SignalGroups(SIGKILL);
  // A status_ of -1 means the process has not been reaped yet. Waiting again after Running or Stop
  // has reaped it would be wrong, as its number may be in use elsewhere.
  if (status_ == -1) waitpid(pid_, nullptr, 0);
}

bool Detached::Running() {
  if (pid_ <= 0 || status_ != -1) return false;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = vnxtest::ChildEndStatus(st);
    return false;
  }
  return true;
}

// Returns the end status, or -1 if the program outlasted timeoutMs and was killed. A program that
// has already ended gets no signal, and its recorded status is returned. After a forced kill,
// later calls return -2.
int Detached::Stop(int sig, int timeoutMs) {
  if (pid_ <= 0) return -1;
  if (Running()) SignalGroups(sig);
  for (int waited = 0; Running() && waited < timeoutMs; waited += 50) SleepMs(50);
  if (Running()) {
    SignalGroups(SIGKILL);
    waitpid(pid_, nullptr, 0);
    status_ = -2;
    return -1;
  }
  return status_;
}

int Detached::Wait(int timeoutMs) {
  for (int waited = 0; Running() && waited < timeoutMs; waited += 10) SleepMs(10);
  return Running() ? -1 : status_;
}

namespace {

// The parent, process group and state letter of a process, from
// /proc/<pid>/stat ("pid (name) S ppid pgrp ..."; the name may hold blanks
// and parentheses).
bool ProcessGroupAndState(pid_t pid, pid_t* group, char* state, pid_t* parent = nullptr) {
  const std::string stat = vnxtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The last parenthesis closes the name even if the name holds one: in "7 (a) b) S 1 7" the state
  // S stands two characters after it.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  std::istringstream in(stat.substr(close + 2));
  long ppid = 0, pgrp = 0;
  in >> *state >> ppid >> pgrp;
  *group = pid_t(pgrp);
  if (parent) *parent = pid_t(ppid);
  return bool(in);
}

}  // namespace

// Finds live processes that belong to a known group or descend from pid_, and adds their groups to
// groups_. A descendant that moved to its own group is thus still known after its parent ends and
// the line of descent is lost.
std::vector<pid_t> Detached::Members() const {
  std::vector<pid_t> members;
  if (pid_ <= 0) return members;
  struct Seen {
    pid_t pid, parent, group;
    char state;
  };
  std::vector<Seen> all;
  DIR* d = opendir("/proc");
  if (!d) return members;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    Seen s{pid_t(pid), 0, 0, 0};
    if (ProcessGroupAndState(s.pid, &s.group, &s.state, &s.parent)) all.push_back(s);
  }
  closedir(d);
  std::map<pid_t, pid_t> parentOf;
  for (const Seen& s : all) parentOf[s.pid] = s.parent;
  auto descends = [&](pid_t pid) {
    // The entries are read one after another while processes come and go, so the parent links may
    // not fit together. The depth limit ends the walk even if they form a loop.
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
      if (pid == pid_) return true;
      auto up = parentOf.find(pid);
      if (up == parentOf.end()) return false;
      pid = up->second;
    }
    return false;
  };
  for (const Seen& s : all) {
    // A zombie cannot run or stop, and counting it would keep Freeze from ever seeing all members
    // stopped.
    if (s.state == 'Z' || !(groups_.count(s.group) || descends(s.pid))) continue;
    members.push_back(s.pid);
    groups_.insert(s.group);
  }
  return members;
}

void Detached::SignalGroups(int sig) const {
  // Called for its effect on groups_, so that groups formed since the last look are signalled too.
  Members();
  for (pid_t group : groups_) kill(-group, sig);
}

bool Detached::Freeze(int timeoutMs) {
  if (pid_ <= 0 || kill(-pid_, 0) != 0) return false;
  SignalGroups(SIGSTOP);
  // Timed on the clock: each look reads /proc, which takes its own time on
  // a loaded machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() <= until) {
    bool allStopped = true;
    for (pid_t member : Members()) {
      pid_t group = 0;
      char state = 0;
      // T is stopped by a signal, t by a tracer. A member that vanished since the listing does not
      // hold up the result.
      if (ProcessGroupAndState(member, &group, &state) && state != 'T' && state != 't') allStopped = false;
    }
    if (allStopped) return true;
    // A member forked after the signal was sent has not had it.
    SignalGroups(SIGSTOP);
    SleepMs(2);
  }
  return false;
}

void Detached::Thaw() {
  if (pid_ > 0) SignalGroups(SIGCONT);
}

bool Detached::GroupAlive() const {
  if (pid_ <= 0) return false;
  Members();
  // Signal 0 only tests for existence. An ended process still counts until it is reaped, so the
  // first process must be reaped through Running, Wait or Stop before its group can be seen as
  // gone.
  for (pid_t group : groups_)
    if (kill(-group, 0) == 0) return true;
  return false;
}

bool Detached::WaitGroupGone(int timeoutMs) const {
  for (int waited = 0; GroupAlive(); waited += 50) {
    if (waited >= timeoutMs) return false;
    SleepMs(50);
  }
  return true;
}

std::multimap<std::string, std::string> ParseUnit(const std::string& text) {
  std::multimap<std::string, std::string> unit;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first equals sign, so "a=b=c" gives key a and value b=c. Blanks are kept, and
    // repeated keys stay as separate entries.
    unit.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return unit;
}

// An absent key and an empty value both give an empty string.
std::string UnitValue(const std::multimap<std::string, std::string>& unit, const std::string& key) {
  auto it = unit.find(key);
  return it == unit.end() ? "" : it->second;
}

std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

std::map<std::string, long long> LogSizes(const std::string& dir) {
  std::map<std::string, long long> sizes;
  DIR* d = opendir(dir.c_str());
  if (!d) return sizes;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // Matches by prefix, so an unexpected extra log file also shows up in the result for the
    // caller to notice.
    if (name.rfind("VNXlog", 0) != 0) continue;
    struct stat st {};
    if (stat((dir + "/" + name).c_str(), &st) == 0) sizes[name] = st.st_size;
  }
  closedir(d);
  return sizes;
}

}  // namespace opstest
