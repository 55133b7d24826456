// The lock-holding process of testing/lock_holder.h.
#include "testing/lock_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vnxtest {

// Forks a child that takes the lock, writes its pid and then sleeps, while a single byte through a
// pipe tells the constructor that the lock is held.
LockHolder::LockHolder(const std::string& dir) {
  int ready[2];
  if (pipe(ready) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    int fd = open((dir + "/client.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // Zero start and length cover the whole file. Such locks belong to a process, so only a
    // separate process can conflict with the test's own.
    if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
    std::string text = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || write(fd, text.data(), text.size()) != ssize_t(text.size())) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    for (;;) pause();
  }
  // The parent must drop its write end, or read would never see end of file when the child exits
  // without sending its byte.
  close(ready[1]);
  char c = 0;
  ok_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
}

LockHolder::~LockHolder() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace vnxtest
