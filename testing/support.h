// Small helpers shared by the tests: temporary directories, free loopback
// ports, whole-file reads and writes, and running shell commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vnxtest {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Changes the working directory for the life of the object.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string old_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bind to port 0).
uint16_t FreePort();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);

// Runs a command through /bin/sh; returns its end status as the shell
// reports one (testing/child.h: 128 + signal when a signal ended the shell),
// -1 when it could not run. When out is given it receives standard output.
int Shell(const std::string& command, std::string* out = nullptr);

// Starts program with the given arguments (argv[0] is the program's base
// name) in directory dir, standard input from /dev/null, standard output and
// error to dir/console.txt (appended to when append, else truncated). With
// ownGroup the child leads a process group of its own, so that one signal
// reaches it and everything it starts. Returns the child's pid, or -1.
int StartInDir(const std::string& dir, const std::string& program,
               const std::vector<std::string>& args, bool ownGroup = false, bool append = false);

// The absolute path of a program on PATH, or "" when there is none.
std::string FindProgram(const std::string& name);

}  // namespace vnxtest
