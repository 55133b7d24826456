// The status view of working directories (see client/statusview.h).
#include "client/statusview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "config/identity.h"
#include "config/settings.h"
#include "v3/byteorder.h"
#include "v3/format.h"

namespace {

// Longest client.cfg looked at for the machine ID.
constexpr size_t CONFIG_READ_MAX = 65536;

// Indexed directly by a slot's status number, so the words must stand in the numeric order of the
// QUEUE_* constants. The assertion checks only the number of entries: it fails when QUEUE_FETCHING
// changes without the table, but not when two words are swapped.
constexpr const char* kStatusWords[] = {"EMPTY", "READY", "DONE", "ACTIVE", "FETCHING"};
static_assert(sizeof kStatusWords / sizeof kStatusWords[0] == QUEUE_FETCHING + 1);

// These words go out as the JSON "state" and as a Prometheus label value, so monitoring rules may
// match on them. A state without a case of its own reads as "old", so a new STATUS_QUEUE_* needs a
// case here and a wider loop in PrintStatusPrometheus.
const char* QueueStateWord(int state) {
  switch (state) {
    case STATUS_QUEUE_OK: return "ok";
    case STATUS_QUEUE_MISSING: return "missing";
    case STATUS_QUEUE_UNREADABLE: return "unreadable";
    case STATUS_QUEUE_DAMAGED: return "damaged";
    default: return "old";
  }
}

// Opens dir/name for reading: a regular file only, the final component never
// followed unless follow, never blocking on a FIFO or device. Returns the
// descriptor, or -1 with errno (ELOOP for a link, EINVAL for no regular file).
int OpenPlain(const char* dir, const char* name, bool follow) {
  char path[512];
  // snprintf returns the length the full path needs, so a path that does not fit is refused
  // instead of being cut and naming some other file.
  if (snprintf(path, sizeof path, "%s/%s", dir, name) >= int(sizeof path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // The file type is known only after the open. Without O_NONBLOCK, opening a FIFO that has no
  // writer would wait here, before the S_ISREG test can reject it; O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  struct stat st {};
  // Tests the opened descriptor, not the path, so the answer holds for the file that will be read
  // even if the name is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Reads up to size bytes; returns the count, or -1.
long ReadUpTo(int fd, uint8_t* buf, size_t size) {
  size_t got = 0;
  // read may deliver less than asked, so it is repeated until the buffer is full or the file ends;
  // a count below size therefore means end of file. An error drops what was read so far.
  while (got < size) {
    ssize_t n = read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += size_t(n);
  }
  return long(got);
}

// Reads a whole small file into buf (at most size bytes; one more byte is
// asked for so that a longer file shows as size + 1). Returns the count, or
// -1 with errno.
long ReadSmallFile(const char* dir, const char* name, uint8_t* buf, size_t size, bool follow) {
  int fd = OpenPlain(dir, name, follow);
  if (fd < 0) return -1;
  long n = ReadUpTo(fd, buf, size);
  // close may overwrite errno, and ReadQueue builds its note from the errno of a failed read.
  int saved = errno;
  close(fd);
  errno = saved;
  return n;
}

// [settings] machineid of a client.cfg text (sections and keys compared
// without regard to case, blanks around them ignored), or 0.
int MachineIdFromConfig(const char* text) {
  // Goes line by line without changing the text, which must end in a NUL. The first machineid key
  // met inside the section decides: an unusable value there gives 0 even if a good one follows.
  bool inSettings = false;
  for (const char* line = text; *line;) {
    const char* end = strchr(line, '\n');
    size_t len = end ? size_t(end - line) : strlen(line);
    const char* p = line;
    const char* e = line + len;
    while (p < e && (*p == ' ' || *p == '\t')) ++p;
    while (e > p && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r')) --e;
    if (p < e && *p == '[') {
      const char* close = static_cast<const char*>(memchr(p, ']', size_t(e - p)));
      // A header without a closing bracket counts as some other section, so the keys below it are
      // ignored until the next header.
      const size_t name = close ? size_t(close - p - 1) : 0;
      inSettings = close && name == strlen(KEY_MACHINE_ID.section) && strncasecmp(p + 1, KEY_MACHINE_ID.section, name) == 0;
    } else if (inSettings) {
      const char* eq = static_cast<const char*>(memchr(p, '=', size_t(e - p)));
      if (eq) {
        const char* k = eq;
        while (k > p && (k[-1] == ' ' || k[-1] == '\t')) --k;
        // The lengths are compared first, because strncasecmp over the length of the key found
        // would also accept a mere beginning of the expected key.
        if (size_t(k - p) == strlen(KEY_MACHINE_ID.key) && strncasecmp(p, KEY_MACHINE_ID.key, size_t(k - p)) == 0) {
          const char* v = eq + 1;
          while (v < e && (*v == ' ' || *v == '\t')) ++v;
          int id = 0;
          // The bound on id stops the loop long before int can overflow: "12345" ends at 1234 with
          // a digit left over, so v != e and the result is 0. "3x" fails the same way, an empty
          // value leaves id at 0, and "03" gives 3.
          for (; v < e && *v >= '0' && *v <= '9' && id < 1000; ++v) id = id * 10 + (*v - '0');
          return v == e && id >= 1 && uint32_t(id) <= MAX_MACHINE_ID ? id : 0;
        }
      }
    }
    if (!end) break;
    line = end + 1;
  }
  return 0;
}

// Packs the occupied slots into out->units, so an index there is not a slot number; u.slot keeps
// that. Expects unitCount to be 0 on entry, which with one entry per slot at most keeps the array
// within QUEUE_SLOTS. out->client must already be set.
void ReadUnits(const char* dir, DirStatus* out, const WorkQueue& q) {
  char workDir[300];
  snprintf(workDir, sizeof workDir, "%s/%s", dir, CORE_WORK_DIR);
  for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) {
    const QueueEntry& e = q.entries[i];
    if (e.status == QUEUE_EMPTY) continue;
    StatusUnit& u = out->units[out->unitCount++];
    u = StatusUnit{};
    u.slot = i;
    u.status = e.status;
    // ACTIVE is derived here from three facts. With currentIndex 2 and slot 2 READY, the unit
    // shows as ACTIVE while a client holds the lock, but stays READY when none does or when the
    // lock could not be tested (client -1).
    if (e.status == QUEUE_READY && out->client == 1 && q.currentIndex == i) u.status = QUEUE_ACTIVE;
    u.core = EntryCoreNumber(e);
    EntryCoreName(e, u.coreName);
    u.hasDownload = e.downloadTime.seconds != 0 || e.downloadTime.fraction != 0;
    u.downloadTime = e.downloadTime;
    u.hasDeadline = e.hasDeadline == 1;
    u.deadline = e.deadlineTime;
    u.unsent = e.status == QUEUE_DONE;
    // Stays -1, and the name stays empty, unless a full progress record is read below.
    u.progress = -1;
    char progressName[64];
    snprintf(progressName, sizeof progressName, CORE_PROGRESS_FORMAT, "", unsigned(i));
    uint8_t record[PROGRESS_RECORD_SIZE];
    // Only a full record is used; a shorter or unreadable file is no error, the unit is just shown
    // without name and progress. A longer file is accepted, and its first PROGRESS_RECORD_SIZE
    // bytes count.
    if (ReadSmallFile(workDir, progressName, record, sizeof record, false) == long(sizeof record)) {
      memcpy(u.name, record + PROGRESS_NAME, PROGRESS_NAME_SIZE);
      // The name field in the record may fill all its bytes without a NUL; u.name has one byte
      // more for this one.
      u.name[PROGRESS_NAME_SIZE] = '\0';
      uint32_t total = 0, done = 0;
      v3LoadLE32(&total, record + PROGRESS_TOTAL);
      v3LoadLE32(&done, record + PROGRESS_COMPLETED);
      // A total of 0 gives 0 instead of a division by zero. The conversion to int cuts the
      // fraction, so 1 of 3 gives 33 and 199 of 200 gives 99; 5 of 4 would be 125 and is held at
      // 100.
      double pct = total == 0 ? 0.0 : double(done) / double(total) * 100.0;
      u.progress = pct > 100.0 ? 100 : int(pct);
    }
  }
}

// Sorts the file into one of the STATUS_QUEUE_* states. Every outcome but OK leaves unitCount at 0
// and a text in queueNote, which the printers show in place of units.
void ReadQueue(const char* dir, DirStatus* out) {
  static_assert(QUEUE_FILE_SIZE < 8192);
  // The extra byte lets a file that is too long be told from one of exactly the right size. The
  // image lives on the stack, which the assertion keeps below 8 KiB.
  uint8_t image[QUEUE_FILE_SIZE + 1];
  long n = ReadSmallFile(dir, QUEUE_FILE_NAME, image, sizeof image, false);
  if (n < 0) {
    // errno still comes from ReadSmallFile here; a call put between the two could change it and
    // turn a missing queue into an unreadable one. The difference matters, as DirIsIdle accepts
    // only the missing one.
    out->queueState = errno == ENOENT ? STATUS_QUEUE_MISSING : STATUS_QUEUE_UNREADABLE;
    if (out->queueState == STATUS_QUEUE_MISSING)
      snprintf(out->queueNote, sizeof out->queueNote, "no queue.dat (no unit fetched yet)");
    else
      snprintf(out->queueNote, sizeof out->queueNote, "queue.dat cannot be read: %s",
               errno == ELOOP ? "it is a symbolic link" : errno == EINVAL ? "not a regular file" : strerror(errno));
    return;
  }
  uint32_t version = 0;
  v3LoadLE32(&version, image);
  // Must come before the size test, or an older file of another size would be reported as damaged.
  // The n >= 4 condition makes sure that the version was really read from the file.
  if (n >= 4 && version <= 323) {
    out->queueState = STATUS_QUEUE_OLD;
    snprintf(out->queueNote, sizeof out->queueNote,
             "queue.dat has an older layout (version %u); the client converts it at its next start",
             version);
    return;
  }
  if (n != long(QUEUE_FILE_SIZE)) {
    out->queueState = STATUS_QUEUE_DAMAGED;
    // At most one byte beyond the expected size is ever read, so the true length of a longer file
    // is not known and the note says "more than" the expected size. A shorter file, down to 0
    // bytes, is given with its exact count.
    snprintf(out->queueNote, sizeof out->queueNote, "queue.dat is damaged: %s%ld bytes, %zu expected",
             n > long(QUEUE_FILE_SIZE) ? "more than " : "", n > long(QUEUE_FILE_SIZE) ? long(QUEUE_FILE_SIZE) : n,
             QUEUE_FILE_SIZE);
    return;
  }
  WorkQueue* q = static_cast<WorkQueue*>(calloc(1, sizeof(WorkQueue)));
  if (!q) {
    // Reported as unreadable, not as an empty queue, so that DirIsIdle does not take the directory
    // for idle.
    out->queueState = STATUS_QUEUE_UNREADABLE;
    snprintf(out->queueNote, sizeof out->queueNote, "out of memory");
    return;
  }
  // Decoded only now that the image is known to have the full size and a version above the older
  // ones.
  DecodeQueue(*q, image);
  out->queueState = STATUS_QUEUE_OK;
  out->currentIndex = q->currentIndex;
  // Copies what it needs into *out, so the decoded queue can be freed right after.
  ReadUnits(dir, out, *q);
  free(q);
}

// Durations for people: "45s", "12m 03s", "3h 05m", "2d 04h".
void FormatDuration(int64_t s, char* buf, size_t size) {
  // The sign is dropped, so the caller has to say which way the time runs, as PrintDirStatus does
  // with "left" and "overdue". Smaller units are cut, not rounded: 11106 seconds are 3 hours and
  // 185 % 60 = 5 minutes, "3h 05m".
  if (s < 0) s = -s;
  if (s < 60) snprintf(buf, size, "%llds", (long long)s);
  else if (s < 3600) snprintf(buf, size, "%lldm %02llds", (long long)(s / 60), (long long)(s % 60));
  else if (s < 86400) snprintf(buf, size, "%lldh %02lldm", (long long)(s / 3600), (long long)(s / 60 % 60));
  else snprintf(buf, size, "%lldd %02lldh", (long long)(s / 86400), (long long)(s / 3600 % 24));
}

// "2026-12-18 20:08:46" (UTC); "?" for a time the calendar cannot show.
void FormatTime(v3Time t, char* buf, size_t size, bool iso) {
  CalendarTime c{};
  if (v3TimeToCalendar(&c, t) != 0 || c.month > 11) {
    snprintf(buf, size, "?");
    return;
  }
  // Month and day count from 0 in CalendarTime: month 11, day 17 prints as 12-18. That is also why
  // a month above 11 is refused above.
  snprintf(buf, size, iso ? "%04lld-%02u-%02uT%02u:%02u:%02uZ" : "%04lld-%02u-%02u %02u:%02u:%02u",
           (long long)c.year, c.month + 1, c.day + 1, c.hour, c.minute, c.second);
}

// Returns either a constant word or buf, so buf must live as long as the result is used. The
// longest text, "UNKNOWN:4294967295", needs 19 bytes with its NUL; the callers give 24.
const char* StatusWord(uint32_t status, char* buf, size_t size) {
  if (status <= QUEUE_FETCHING) return kStatusWords[status];
  snprintf(buf, size, "UNKNOWN:%u", status);
  return buf;
}

// A text for people: unprintable bytes become '?'.
void Printable(const char* in, char* out, size_t size) {
  size_t j = 0;
  for (size_t i = 0; in[i] && j + 1 < size; ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    out[j++] = c >= 0x20 && c < 0x7f ? char(c) : '?';
  }
  out[j] = '\0';
}

// A user ID as the client's log writes it: the formatting engine's 64-bit
// hexadecimal conversion.
void UserIdText(uint64_t id, char* buf, size_t size) { v3PrintBuf(buf, size, "%Y", id); }

// True for a name of the service's instance directories: a number from 1.
bool InstanceName(const char* name, size_t len) {
  // name need not end at len, as it may point into a longer path. No leading zero is accepted, and
  // nine digits at most: "12" passes, "0", "07" and "1234567890" do not.
  if (len == 0 || len > 9 || name[0] < '1' || name[0] > '9') return false;
  for (size_t i = 0; i < len; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

// The unit the client works on, or resumes at its next start: the queue's
// current slot when it holds a unit to compute. nullptr when none.
const StatusUnit* CurrentUnit(const DirStatus& d) {
  // units holds only occupied slots, so the current one is found by its slot number, not by
  // indexing: with slots 0 to 2 empty, slot 3 is units[0]. A queue that was not read has no units
  // and gives nullptr.
  for (uint32_t i = 0; i < d.unitCount; ++i) {
    const StatusUnit& u = d.units[i];
    if (u.slot == d.currentIndex && (u.status == QUEUE_READY || u.status == QUEUE_ACTIVE)) return &u;
  }
  return nullptr;
}

// Length of the valid UTF-8 sequence at p (1 to 4), or 0 when it is none.
size_t Utf8Length(const unsigned char* p) {
  if (p[0] < 0x80) return 1;
  // The first byte fixes the length; 0 is left for stray continuation bytes, for 0xc0 and 0xc1
  // (always overlong) and for bytes above 0xf4. With n = 0 the checks below are skipped and 0 is
  // returned.
  size_t n = p[0] >= 0xc2 && p[0] <= 0xdf ? 2 : p[0] >= 0xe0 && p[0] <= 0xef ? 3 : p[0] >= 0xf0 && p[0] <= 0xf4 ? 4 : 0;
  // The terminating NUL is no continuation byte, so a sequence cut off by the end of the string
  // stops here and nothing behind the NUL is read.
  for (size_t i = 1; i < n; ++i)
    if ((p[i] & 0xc0) != 0x80) return 0;
  if (n == 3 && ((p[0] == 0xe0 && p[1] < 0xa0) || (p[0] == 0xed && p[1] >= 0xa0))) return 0;  // overlong, surrogate
  if (n == 4 && ((p[0] == 0xf0 && p[1] < 0x90) || (p[0] == 0xf4 && p[1] >= 0x90))) return 0;  // overlong, too high
  return n;
}

// A label value of the Prometheus text format: backslash, quote and line
// feed escaped; a control character or a byte that is not UTF-8 (which the
// format demands) becomes '?'.
void PromLabel(FILE* out, const char* s) {
  fputc('"', out);
  // The special characters must be tested before Utf8Length, which would accept them as plain
  // one-byte sequences. An invalid byte moves p on by just one, so the text after it is kept: 0xff
  // followed by "A" gives "?A".
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p;) {
    if (*p == '\\' || *p == '"') {
      fprintf(out, "\\%c", *p++);
    } else if (*p == '\n') {
      fputs("\\n", out);
      ++p;
    } else if (*p < 0x20 || *p == 0x7f) {
      fputc('?', out);
      ++p;
    } else if (size_t n = Utf8Length(p)) {
      fwrite(p, 1, n, out);
      p += n;
    } else {
      fputc('?', out);
      ++p;
    }
  }
  fputc('"', out);
}

// The HELP and TYPE lines of one metric family.
void PromFamily(FILE* out, const char* name, const char* help) {
  // help is written as it is, so it must hold no line feed or backslash, which the format wants
  // escaped.
  fprintf(out, "# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
}

void JsonString(FILE* out, const char* s) {
  fputc('"', out);
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if (*p == '"' || *p == '\\') fprintf(out, "\\%c", *p);
    else if (*p >= 0x20 && *p < 0x7f) fputc(*p, out);
    else fprintf(out, "\\u%04x", unsigned(*p));
  }
  fputc('"', out);
}

}  // namespace

// Asks the kernel who holds the lock instead of trying to take it. F_GETLK does not report locks
// of the calling process itself, so this answers only for other processes.
int ReadClientLock(const char* dir, long* pid) {
  *pid = 0;
  int fd = OpenPlain(dir, CLIENT_LOCK_FILE, false);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  struct flock fl {};
  fl.l_type = F_WRLCK;  // conflicts with any lock, so any holder is reported
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // A length of 0 means up to the end of the file however far it grows, so a lock on any part of
  // it is found.
  fl.l_len = 0;
  int result = -1;
  if (fcntl(fd, F_GETLK, &fl) == 0) {
    result = fl.l_type == F_UNLCK ? 0 : 1;
    if (result == 1) {
      *pid = long(fl.l_pid);
      if (*pid <= 0) {
        // A holder in another pid namespace: take the pid it wrote.
        char text[24] = {};
        long n = ReadUpTo(fd, reinterpret_cast<uint8_t*>(text), sizeof text - 1);
        if (n > 0) *pid = strtol(text, nullptr, 10);
        if (*pid < 0) *pid = 0;
      }
    }
  }
  close(fd);
  return result;
}

int ReadDirStatus(const char* dir, DirStatus* out) {
  *out = DirStatus{};
  if (strlen(dir) >= sizeof out->dir) return -1;
  // People read "." or "../2" as the directory it is: a relative path is
  // shown resolved; an absolute one as given, so that a path through a
  // link stays the one the admin knows.
  char resolved[PATH_MAX];
  const char* name = dir;
  // Only the shown name is resolved; the files below are still opened through dir. If realpath
  // fails or its result does not fit, the path is shown as given.
  if (dir[0] != '/' && realpath(dir, resolved) && strlen(resolved) < sizeof out->dir) name = resolved;
  memcpy(out->dir, name, strlen(name) + 1);  // both lengths were checked
  const char* shown = out->dir;
  // Finds the last component without trailing slashes: "/srv/units/3/" gives "3". For "/" the
  // length found is 0, which InstanceName refuses.
  size_t len = strlen(shown);
  while (len > 1 && shown[len - 1] == '/') --len;
  size_t start = len;
  while (start > 0 && shown[start - 1] != '/') --start;
  if (InstanceName(shown + start, len - start))
    snprintf(out->instance, sizeof out->instance, "%.*s", int(len - start), shown + start);

  // Must run before ReadQueue, since ReadUnits needs to know whether a client is running to mark a
  // unit as ACTIVE.
  out->client = ReadClientLock(dir, &out->clientPid);

  uint8_t id[USER_ID_FILE_SIZE + 1];
  // The count must match exactly; the spare byte in id makes a longer file differ too. Otherwise
  // hasUserId stays 0 and the printers show no ID.
  if (ReadSmallFile(dir, USER_ID_FILE, id, sizeof id, false) == long(USER_ID_FILE_SIZE)) {
    out->hasUserId = 1;
    // The file holds the ID with its lowest byte first, so the loop starts at the last byte: 01 02
    // followed by zeros gives 0x0201.
    for (int i = 7; i >= 0; --i) out->userId = out->userId << 8 | id[i];
  }

  // client.cfg may be a link on purpose (configuration management); it is
  // only looked at for the machine ID.
  char* cfg = static_cast<char*>(malloc(CONFIG_READ_MAX + 1));
  if (cfg) {
    // Asks for one byte less than was allocated, which leaves room for the NUL that
    // MachineIdFromConfig relies on. A longer file is read only up to the limit; a machineid
    // behind it is not seen.
    long n = ReadSmallFile(dir, "client.cfg", reinterpret_cast<uint8_t*>(cfg), CONFIG_READ_MAX, true);
    if (n > 0) {
      cfg[n] = '\0';
      out->machineId = MachineIdFromConfig(cfg);
    }
    free(cfg);
  }

  ReadQueue(dir, out);
  return 0;
}

int DirIsIdle(const DirStatus& d) {
  // An undecided lock (-1) counts as in use, just like a held one. Of the slots only DONE ones
  // matter: READY or FETCHING units do not keep a directory from being idle.
  if (d.client != 0) return 0;
  if (d.queueState == STATUS_QUEUE_MISSING) return 1;
  if (d.queueState != STATUS_QUEUE_OK) return 0;
  for (uint32_t i = 0; i < d.unitCount; ++i)
    if (d.units[i].status == QUEUE_DONE) return 0;
  return 1;
}

void PrintDirStatus(FILE* out, const DirStatus& d, v3Time now) {
  if (d.instance[0]) fprintf(out, "Instance %s (%s): ", d.instance, d.dir);
  else fprintf(out, "Directory %s: ", d.dir);
  if (d.client == 1) fprintf(out, "client running, pid %ld", d.clientPid);
  else if (d.client == 0) fputs("no client running", out);
  else fputs("client unknown (client.lock cannot be read)", out);
  char id[24];
  UserIdText(d.userId, id, sizeof id);
  if (d.hasUserId) fprintf(out, "; user ID %s", id);
  else fputs("; no user ID yet", out);
  if (d.machineId) fprintf(out, ", machine ID %d\n", d.machineId);
  else fputs(", machine ID unknown\n", out);

  if (d.queueState != STATUS_QUEUE_OK) {
    fprintf(out, "  %s\n", d.queueNote);
    return;
  }
  if (d.unitCount == 0) {
    fputs("  no units\n", out);
    return;
  }
  for (uint32_t i = 0; i < d.unitCount; ++i) {
    const StatusUnit& u = d.units[i];
    char word[24], name[PROGRESS_NAME_SIZE + 1], core[WH_CORE_NAME_SIZE + 1], pct[16];
    // Names are made printable because they come from files and go to a terminal; a unit without a
    // progress record shows "-".
    Printable(u.name[0] ? u.name : "-", name, sizeof name);
    Printable(u.coreName, core, sizeof core);
    if (u.progress >= 0) snprintf(pct, sizeof pct, "%d%%", u.progress);
    else snprintf(pct, sizeof pct, "-");
    // The core number is hexadecimal here but decimal in the JSON output: core 160 appears as a0.
    // The instance number goes before the slot, so the lines of several directories can be told
    // apart.
    fprintf(out, "  %s%s%02u %-8s %-24s core %x%s%s%s %5s", d.instance, d.instance[0] ? " " : "", u.slot,
            StatusWord(u.status, word, sizeof word), name, u.core, core[0] ? " (" : "", core, core[0] ? ")" : "", pct);
    if (u.hasDownload) {
      char ago[32];
      FormatDuration(v3TimeSub(now, u.downloadTime).seconds, ago, sizeof ago);
      fprintf(out, "  downloaded %s ago", ago);
    }
    if (u.hasDeadline) {
      char when[32], left[32];
      FormatTime(u.deadline, when, sizeof when, false);
      // The sign is taken from s itself because FormatDuration drops it; exactly 0 still counts as
      // left.
      int64_t s = v3TimeSub(u.deadline, now).seconds;
      FormatDuration(s, left, sizeof left);
      fprintf(out, "  due %s UTC (%s %s)", when, left, s >= 0 ? "left" : "overdue");
    } else {
      fputs("  no deadline", out);
    }
    if (u.unsent) fputs("  results wait to be sent", out);
    fputc('\n', out);
  }
}

// Writes the document piece by piece, so each value that is not known must still be written as
// null to keep the keys the same for every directory and unit. A count of 0 gives an empty array.
void PrintStatusJson(FILE* out, const DirStatus* dirs, uint32_t count, v3Time now) {
  char when[32];
  FormatTime(now, when, sizeof when, true);
  fputs("{\"time\":", out);
  JsonString(out, when);
  fputs(",\"directories\":[", out);
  for (uint32_t k = 0; k < count; ++k) {
    const DirStatus& d = dirs[k];
    if (k) fputc(',', out);
    fputs("{\"dir\":", out);
    JsonString(out, d.dir);
    fputs(",\"instance\":", out);
    if (d.instance[0]) JsonString(out, d.instance);
    else fputs("null", out);
    // running is null when the lock could not be tested, which is not the same as false. A running
    // client whose pid is not known has pid 0.
    if (d.client == 1) fprintf(out, ",\"client\":{\"running\":true,\"pid\":%ld}", d.clientPid);
    else if (d.client == 0) fputs(",\"client\":{\"running\":false,\"pid\":null}", out);
    else fputs(",\"client\":{\"running\":null,\"pid\":null}", out);
    // A string of hexadecimal digits, as the log writes it.
    char id[24];
    UserIdText(d.userId, id, sizeof id);
    if (d.hasUserId) fprintf(out, ",\"userId\":\"%s\"", id);
    else fputs(",\"userId\":null", out);
    if (d.machineId) fprintf(out, ",\"machineId\":%d", d.machineId);
    else fputs(",\"machineId\":null", out);
    fprintf(out, ",\"queue\":{\"state\":\"%s\",\"note\":", QueueStateWord(d.queueState));
    JsonString(out, d.queueNote);
    fputs("},\"units\":[", out);
    for (uint32_t i = 0; i < d.unitCount; ++i) {
      const StatusUnit& u = d.units[i];
      char word[24];
      if (i) fputc(',', out);
      fprintf(out, "{\"slot\":%u,\"status\":\"%s\",\"name\":", u.slot, StatusWord(u.status, word, sizeof word));
      JsonString(out, u.name);
      fprintf(out, ",\"core\":%u,\"coreName\":", u.core);
      JsonString(out, u.coreName);
      if (u.progress >= 0) fprintf(out, ",\"progress\":%d", u.progress);
      else fputs(",\"progress\":null", out);
      if (u.hasDownload) {
        // when is reused for each time, so it has to be printed before the next FormatTime call. A
        // time outside the calendar is written as the string "?".
        FormatTime(u.downloadTime, when, sizeof when, true);
        fputs(",\"downloaded\":", out);
        JsonString(out, when);
        fprintf(out, ",\"sinceDownloadSeconds\":%lld", (long long)v3TimeSub(now, u.downloadTime).seconds);
      } else {
        fputs(",\"downloaded\":null,\"sinceDownloadSeconds\":null", out);
      }
      if (u.hasDeadline) {
        FormatTime(u.deadline, when, sizeof when, true);
        fputs(",\"deadline\":", out);
        JsonString(out, when);
        // Turns negative once the deadline has passed, unlike the text output, which shows
        // "overdue".
        fprintf(out, ",\"leftSeconds\":%lld", (long long)v3TimeSub(u.deadline, now).seconds);
      } else {
        fputs(",\"deadline\":null,\"leftSeconds\":null", out);
      }
      fprintf(out, ",\"unsent\":%s}", u.unsent ? "true" : "false");
    }
    fputs("]}", out);
  }
  fputs("]}\n", out);
}

// Loops over all directories once per family, because the format wants the samples of a family
// together under its HELP and TYPE lines.
void PrintStatusPrometheus(FILE* out, const DirStatus* dirs, uint32_t count, v3Time now) {
  // Leaves the label list open: each caller adds further labels if it has any, then the closing
  // brace, the value and a line feed.
  const auto head = [&](const DirStatus& d, const char* name) {
    fprintf(out, "%s{dir=", name);
    PromLabel(out, d.dir);
  };
  PromFamily(out, "vornex_client_info",
             "A client directory: its instance number of the service, user ID (hexadecimal, as the log "
             "writes it) and machine ID, where known. Always 1.");
  for (uint32_t k = 0; k < count; ++k) {
    const DirStatus& d = dirs[k];
    head(d, "vornex_client_info");
    // Needs no PromLabel, as InstanceName let only digits into instance.
    if (d.instance[0]) fprintf(out, ",instance_number=\"%s\"", d.instance);
    char id[24];
    UserIdText(d.userId, id, sizeof id);
    if (d.hasUserId) fprintf(out, ",user_id=\"%s\"", id);
    if (d.machineId) fprintf(out, ",machine_id=\"%d\"", d.machineId);
    fputs("} 1\n", out);
  }
  PromFamily(out, "vornex_client_running",
             "1 when a client holds the directory (its lock on client.lock), 0 when none does; absent when "
             "client.lock cannot be read.");
  for (uint32_t k = 0; k < count; ++k) {
    if (dirs[k].client < 0) continue;
    head(dirs[k], "vornex_client_running");
    fprintf(out, "} %d\n", dirs[k].client);
  }
  PromFamily(out, "vornex_queue_state",
             "How far queue.dat could be read: 1 for the directory's state (ok, missing, unreadable, damaged "
             "or old), 0 for the others.");
  for (uint32_t k = 0; k < count; ++k)
    for (int state = STATUS_QUEUE_OK; state <= STATUS_QUEUE_OLD; ++state) {
      head(dirs[k], "vornex_queue_state");
      fprintf(out, ",state=\"%s\"} %d\n", QueueStateWord(state), dirs[k].queueState == state ? 1 : 0);
    }
  // The counts below come from the queue: left out when it was not read
  // whole, except a missing queue, which holds nothing yet.
  const auto counted = [](const DirStatus& d) {
    return d.queueState == STATUS_QUEUE_OK || d.queueState == STATUS_QUEUE_MISSING;
  };
  PromFamily(out, "vornex_queue_units",
             "Occupied queue slots by state (ACTIVE: the unit the running client works on).");
  for (uint32_t k = 0; k < count; ++k) {
    const DirStatus& d = dirs[k];
    if (!counted(d)) continue;
    // One counter per known status and a last one for all numbers above QUEUE_FETCHING, so that a
    // strange value in the file cannot index past the array.
    uint32_t byStatus[QUEUE_FETCHING + 2] = {};
    for (uint32_t i = 0; i < d.unitCount; ++i) {
      const uint32_t status = d.units[i].status;
      ++byStatus[status <= QUEUE_FETCHING ? status : QUEUE_FETCHING + 1];
    }
    // EMPTY is left out since ReadUnits skips such slots. The four samples are written even when
    // 0, and a unit counted as active is not counted as ready.
    for (uint32_t status : {QUEUE_READY, QUEUE_ACTIVE, QUEUE_DONE, QUEUE_FETCHING}) {
      head(d, "vornex_queue_units");
      char lower[16];
      snprintf(lower, sizeof lower, "%s", kStatusWords[status]);
      // Correct only for words made of the letters A to Z, as all entries of kStatusWords are.
      for (char* c = lower; *c; ++c) *c = char(*c - 'A' + 'a');
      fprintf(out, ",state=\"%s\"} %u\n", lower, byStatus[status]);
    }
    if (byStatus[QUEUE_FETCHING + 1]) {
      head(d, "vornex_queue_units");
      fprintf(out, ",state=\"unknown\"} %u\n", byStatus[QUEUE_FETCHING + 1]);
    }
  }
  PromFamily(out, "vornex_results_waiting", "Finished units whose results wait to be sent.");
  for (uint32_t k = 0; k < count; ++k) {
    const DirStatus& d = dirs[k];
    if (!counted(d)) continue;
    uint32_t unsent = 0;
    for (uint32_t i = 0; i < d.unitCount; ++i) unsent += d.units[i].unsent ? 1 : 0;
    head(d, "vornex_results_waiting");
    fprintf(out, "} %u\n", unsent);
  }
  PromFamily(out, "vornex_current_unit_progress_ratio",
             "Progress of the unit the client works on (or resumes at its next start), 0 to 1, from the "
             "core's progress record; absent when there is no such unit or record.");
  for (uint32_t k = 0; k < count; ++k) {
    const StatusUnit* u = CurrentUnit(dirs[k]);
    if (!u || u->progress < 0) continue;
    head(dirs[k], "vornex_current_unit_progress_ratio");
    // Puts the per cent value into decimal form without floating point: 7 gives 0.07 and 100 gives
    // 1.00.
    fprintf(out, "} %d.%02d\n", u->progress / 100, u->progress % 100);
  }
  PromFamily(out, "vornex_current_unit_time_left_seconds",
             "Seconds until the current unit's deadline, negative once it has passed; absent when it has "
             "none.");
  for (uint32_t k = 0; k < count; ++k) {
    const StatusUnit* u = CurrentUnit(dirs[k]);
    if (!u || !u->hasDeadline) continue;
    head(dirs[k], "vornex_current_unit_time_left_seconds");
    fprintf(out, "} %lld\n", (long long)v3TimeSub(u->deadline, now).seconds);
  }
}
