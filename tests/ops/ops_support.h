// Support for the operations tests: an installation of this build into a
// temporary prefix, a lab project served by the installed reference server,
// and the installed client run as a detached process the way an operator or
// the service manager starts it.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/support.h"

namespace opstest {

// `cmake --install` of the build tree into a fresh prefix. ok() is false
// (and log() says why) when the installation failed.
class Installation {
 public:
  Installation();
  bool ok() const { return ok_; }
  const std::string& log() const { return log_; }
  const std::string& prefix() const { return root_.path(); }
  std::string operator/(const std::string& rel) const { return root_ / rel; }

 private:
  vnxtest::TempDir root_;
  bool ok_ = false;
  std::string log_;
};

// A project of the reference server, created and run with the installed
// tools exactly as docs/operations.md tells a lab to do it: the sample core
// signed with the build's development key, `units` work units, and the
// server on three free loopback ports. Stopped with SIGTERM when destroyed.
class Lab {
 public:
  Lab(const Installation& inst, int units, const std::string& unitOptions = "");
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;
  bool ok() const { return ok_; }
  const std::string& log() const { return log_; }
  const std::string& dir() const { return root_.path(); }
  int assignPort() const { return assignPort_; }
  int assign2Port() const { return assign2Port_; }
  // Units the server has recorded results for (from `vnxserver report`),
  // -1 when the report could not be read.
  int Returned() const;
  // The whole `vnxserver report` text.
  std::string Report() const;
  // Polls Returned() until it reaches want or timeoutMs passes, or until
  // alive (when given) reports that the client has gone. Returns the last
  // count.
  int WaitReturned(int want, int timeoutMs, pid_t client = -1) const;

 private:
  const Installation& inst_;
  vnxtest::TempDir root_;
  pid_t server_ = -1;
  bool ok_ = false;
  std::string log_;
  int assignPort_ = 0, assign2Port_ = 0, workPort_ = 0;
};

// How to start a program in the background.
struct Launch {
  std::vector<std::string> argv;       // argv[0] is the program's path
  std::string dir;                     // working directory
  std::string output = "console.txt";  // standard output and error, relative to dir
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C"};
  int uid = -1, gid = -1;  // switch to these ids first (needs root), -1: keep
  int nice = 0;
  int umask = 022;
};

// A program in a session (and process group) of its own, as the service
// manager runs it, with standard input from /dev/null. Whatever is still
// running of its group is killed when the object goes away.
class Detached {
 public:
  explicit Detached(const Launch& launch);
  ~Detached();
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;
  pid_t pid() const { return pid_; }
  // Sends sig to the whole process group and waits up to timeoutMs for the
  // leader. Returns its end status (testing/child.h: 0..255, 128 + signal
  // number when a signal ended it), or -1 when it did not end in time (it
  // is then killed).
  int Stop(int sig, int timeoutMs);
  // Waits up to timeoutMs for the leader to end, sending nothing. Returns
  // what Stop returns; -1 when it is still running (it is left running).
  int Wait(int timeoutMs);
  // The process ids of the group's live members, the leader included. The
  // group is what a service manager would stop: the client's process group
  // and every process descended from it, in whatever session or process
  // group of its own (a core leads one); a process group once seen here
  // stays part of it after the client has gone.
  std::vector<pid_t> Members() const;
  // Stops the whole group with SIGSTOP and waits (up to timeoutMs) until
  // every member is stopped, so that the group's state can be read as one
  // moment. Returns false when that was not seen in time (the group may be
  // partly stopped: Thaw it). Signals sent while frozen wait for Thaw.
  bool Freeze(int timeoutMs);
  // Lets a frozen group go on (SIGCONT to the group).
  void Thaw();
  // True while any process of the group is alive.
  bool GroupAlive() const;
  // Waits up to timeoutMs for every process of the group to end.
  bool WaitGroupGone(int timeoutMs) const;
  bool Running();

 private:
  // Sends sig to every process group of the group.
  void SignalGroups(int sig) const;

  pid_t pid_ = -1;
  int status_ = -1;
  mutable std::set<pid_t> groups_;
};

// The [Service] and [Unit] settings of a unit file, key to values in file
// order (keys may repeat).
std::multimap<std::string, std::string> ParseUnit(const std::string& text);
// The first value of key, or "".
std::string UnitValue(const std::multimap<std::string, std::string>& unit, const std::string& key);
// Splits a command line at blanks (the unit uses no quoting).
std::vector<std::string> SplitWords(const std::string& text);

// Sizes of the VNXlog*.txt files in dir, by name.
std::map<std::string, long long> LogSizes(const std::string& dir);

}  // namespace opstest
