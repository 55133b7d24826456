// samplecore: the sample project's core. It integrates the N-body problem
// of its work unit with velocity Verlet and returns the initial and final
// energy and the relative energy drift, a figure anyone can check.
//
// Command line (as the client runs it, from the client's directory):
//   ./core -dir <work dir> -suffix NN [-cleanup] [-priority P] [-cpu C]
//          [-noassembly] [-notermcheck] [-forceasm] -lifeline <client pid>
// Files, in the work directory: wudata_NN.dat (the unit, read),
// logfile_NN.txt (log, appended), wuinfo_NN.dat (512-byte progress record),
// wuresults_NN.dat (the result), current.xyz (the latest positions),
// checkpoint_NN.dat (the state after the last whole frame: a core stopped
// in the middle of a unit goes on from there when it is started again).
// Exit status: 100 finished, 101 after -cleanup, 102 after SIGTERM/SIGINT
// or when the client (the lifeline process) has gone, 111 not a work unit,
// 112 a unit that cannot be computed, 115 bad arguments, 116 no unit file,
// 117 a file could not be written.
//
// -cpu C (1..99) idles after each frame so the core uses about C% of a CPU;
// -priority P lowers the core's scheduling priority (96 a little, any other
// value to the lowest). The other flags are accepted and logged.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cores/contract.h"
#include "tools/wholefile.h"
#include "tools/workunit.h"

namespace {

std::atomic<int> stopSignal{0};

void OnStop(int sig) { stopSignal.store(sig); }

struct Options {
  std::string dir;
  std::string suffix;
  bool cleanup = false;
  long priority = 0;
  bool hasPriority = false;
  long cpu = 100;
  long lifeline = 0;
  std::string flags;  // the accepted switches, for the log
};

bool ParseNumber(const char* text, long low, long high, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool hasValue = i + 1 < argc;
    if (a == "-dir" && hasValue) {
      o->dir = argv[++i];
    } else if (a == "-suffix" && hasValue) {
      o->suffix = argv[++i];
    } else if (a == "-priority" && hasValue) {
      if (!ParseNumber(argv[++i], -1000, 1000, &o->priority)) return false;
      o->hasPriority = true;
    } else if (a == "-cpu" && hasValue) {
      if (!ParseNumber(argv[++i], 1, 100, &o->cpu)) return false;
    } else if (a == "-lifeline" && hasValue) {
      if (!ParseNumber(argv[++i], 1, 0x7FFFFFFF, &o->lifeline)) return false;
    } else if (a == "-cleanup") {
      o->cleanup = true;
    } else if (a == "-noassembly" || a == "-notermcheck" || a == "-forceasm") {
      o->flags += " " + a;
    } else {
      return false;
    }
  }
  // The suffix names files: two digits and nothing else.
  if (o->dir.empty() || o->suffix.size() != 2 || !isdigit(uint8_t(o->suffix[0])) || !isdigit(uint8_t(o->suffix[1])))
    return false;
  if (o->dir.back() != '/') o->dir += '/';
  return true;
}

struct Files {
  std::string data, log, info, results, xyz, checkpoint;
};

Files UnitFiles(const Options& o) {
  return Files{o.dir + "wudata_" + o.suffix + ".dat", o.dir + "logfile_" + o.suffix + ".txt",
               o.dir + "wuinfo_" + o.suffix + ".dat", o.dir + "wuresults_" + o.suffix + ".dat",
               o.dir + "current.xyz",                  o.dir + "checkpoint_" + o.suffix + ".dat"};
}

FILE* logFile = nullptr;

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  if (logFile == nullptr) return;
  va_list args;
  va_start(args, format);
  vfprintf(logFile, format, args);
  va_end(args);
  fflush(logFile);
}

// Whole file under a temporary name, then renamed into place: the client
// never reads a half-written record or result.
int WriteAll(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (f == nullptr) return -1;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    remove(tmp.c_str());
    return -1;
  }
  return 0;
}

int WriteProgress(const std::string& path, const std::string& name, uint32_t total, uint32_t done) {
  std::string record(PROGRESS_RECORD_SIZE, '\0');
  record[0] = 1;  // record version
  memcpy(record.data() + PROGRESS_NAME, name.data(), std::min(name.size(), PROGRESS_NAME_SIZE - 1));
  for (int i = 0; i < 4; i++) {
    record[PROGRESS_TOTAL + i] = char(total >> (8 * i));
    record[PROGRESS_COMPLETED + i] = char(done >> (8 * i));
  }
  return WriteAll(path, record);
}

int WritePositions(const std::string& path, const kit::WorkUnit& unit) {
  std::string text = std::to_string(unit.bodies.size()) + "\n" + unit.name + "\n";
  char line[128];
  for (const kit::Body& b : unit.bodies) {
    snprintf(line, sizeof line, "X %.9g %.9g %.9g\n", b.x, b.y, b.z);
    text += line;
  }
  return WriteAll(path, text);
}

// The checkpoint: "VNXCKPT1", the FNV-1a hash of the unit file it belongs
// to (u64), the frames and steps done (u32 each), the initial energy and
// momentum (f64 as their bits), all big-endian, then the state as a work
// unit (bodies at their current positions and velocities). The
// accelerations are recomputed from the positions, so a resumed run gives
// the very result of one that was never stopped.
constexpr char CHECKPOINT_MAGIC[] = "VNXCKPT1";
constexpr size_t CHECKPOINT_HEADER = 8 + 8 + 4 + 4 + 8 + 8;

struct Checkpoint {
  uint64_t unitHash = 0;
  uint32_t frame = 0;
  uint32_t done = 0;
  double e0 = 0, p0 = 0;
  kit::WorkUnit state;
};

uint64_t Fnv1a(const std::string& bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : bytes) h = (h ^ uint8_t(c)) * 0x100000001b3ULL;
  return h;
}

void PutU64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; i--) out += char(v >> (8 * i));
}

uint64_t GetU64(const std::string& in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; i++) v = v << 8 | uint8_t(in[at + size_t(i)]);
  return v;
}

uint64_t Bits(double d) {
  uint64_t v;
  memcpy(&v, &d, sizeof v);
  return v;
}

double FromBits(uint64_t v) {
  double d;
  memcpy(&d, &v, sizeof d);
  return d;
}

std::string EncodeCheckpoint(const Checkpoint& c) {
  std::string out(CHECKPOINT_MAGIC, 8);
  PutU64(out, c.unitHash);
  for (uint32_t v : {c.frame, c.done})
    for (int i = 3; i >= 0; i--) out += char(v >> (8 * i));
  PutU64(out, Bits(c.e0));
  PutU64(out, Bits(c.p0));
  return out + kit::EncodeWorkUnit(c.state);
}

// 0 with *c filled; -1 when the bytes are no checkpoint of this core.
int DecodeCheckpoint(const std::string& bytes, Checkpoint* c) {
  if (bytes.size() < CHECKPOINT_HEADER || bytes.compare(0, 8, CHECKPOINT_MAGIC, 8) != 0) return -1;
  c->unitHash = GetU64(bytes, 8, 8);
  c->frame = uint32_t(GetU64(bytes, 16, 4));
  c->done = uint32_t(GetU64(bytes, 20, 4));
  c->e0 = FromBits(GetU64(bytes, 24, 8));
  c->p0 = FromBits(GetU64(bytes, 32, 8));
  return kit::DecodeWorkUnit(bytes.substr(CHECKPOINT_HEADER), &c->state) == 0 ? 0 : -1;
}

bool LifelineGone(long pid) { return pid > 0 && kill(pid_t(pid), 0) != 0 && errno == ESRCH; }

int Cleanup(const Files& f) {
  for (const std::string* p : {&f.data, &f.info, &f.results, &f.checkpoint}) remove(p->c_str());
  Log("Cleaned up the unit's files.\n");
  if (logFile != nullptr) fclose(logFile);
  logFile = nullptr;
  remove(f.log.c_str());
  return CORE_SPECIAL_EXIT;
}

int Run(const Options& o, const Files& f) {
  std::string bytes;
  if (kit::ReadWholeFile(f.data, &bytes) != 0) {
    Log("Cannot read the work unit %s\n", f.data.c_str());
    return CORE_MISSING_WORK_FILES;
  }
  kit::WorkUnit unit;
  int rc = kit::DecodeWorkUnit(bytes, &unit);
  if (rc == -1) {
    Log("%s is not a work unit of this core\n", f.data.c_str());
    return CORE_BAD_WORK_FORMAT;
  }
  if (rc != 0) {
    Log("The work unit holds values that cannot be computed\n");
    return CORE_WORK_UNIT_INVALID;
  }
  Log("Work unit %s: %zu bodies, %u steps of %g\n", unit.name.c_str(), unit.bodies.size(), unit.steps, unit.dt);

  double e0 = kit::TotalEnergy(unit.bodies, unit.softening);
  double p0 = kit::TotalMomentum(unit.bodies);
  uint32_t done = 0, firstFrame = 1;
  // A checkpoint of this very unit (same file, same run of frames) is taken
  // up; anything else in its place is ignored and computed afresh.
  Checkpoint resume;
  std::string saved;
  const uint64_t unitHash = Fnv1a(bytes);
  if (kit::ReadWholeFile(f.checkpoint, &saved) == 0) {
    if (DecodeCheckpoint(saved, &resume) == 0 && resume.unitHash == unitHash && resume.frame >= 1 &&
        resume.frame < unit.frames && resume.done == uint32_t(uint64_t(unit.steps) * resume.frame / unit.frames) &&
        resume.state.bodies.size() == unit.bodies.size()) {
      unit.bodies = resume.state.bodies;
      e0 = resume.e0;
      p0 = resume.p0;
      done = resume.done;
      firstFrame = resume.frame + 1;
      Log("Resuming from the checkpoint: frame %u of %u, step %u\n", resume.frame, unit.frames, done);
    } else {
      Log("The checkpoint is not one of this unit; starting from step 0\n");
    }
  }
  std::vector<double> acc;
  kit::ComputeAccelerations(unit.bodies, unit.softening, &acc);
  if (WriteProgress(f.info, unit.name, unit.frames, firstFrame - 1) != 0) return CORE_FILE_IO_ERROR;
  if (firstFrame == 1) Log("Starting with energy %.12g\n", e0);

  for (uint32_t frame = firstFrame; frame <= unit.frames; frame++) {
    const uint32_t until = uint32_t(uint64_t(unit.steps) * frame / unit.frames);
    auto started = std::chrono::steady_clock::now();
    for (; done < until; done++) {
      if (stopSignal.load() != 0) break;
      kit::VerletStep(&unit.bodies, unit.dt, unit.softening, &acc);
    }
    if (stopSignal.load() != 0) {
      Log("Interrupted by signal %d after %u of %u steps\n", stopSignal.load(), done, unit.steps);
      return CORE_INTERRUPTED;
    }
    if (LifelineGone(o.lifeline)) {
      Log("The client (process %ld) has gone; stopping\n", o.lifeline);
      return CORE_INTERRUPTED;
    }
    Checkpoint now{unitHash, frame, done, e0, p0, unit};
    if ((frame < unit.frames && WriteAll(f.checkpoint, EncodeCheckpoint(now)) != 0) ||
        WriteProgress(f.info, unit.name, unit.frames, frame) != 0 || WritePositions(f.xyz, unit) != 0) {
      Log("Cannot write the progress files\n");
      return CORE_FILE_IO_ERROR;
    }
    Log("Finished %u of %u frames (%u%%): step %u, energy %.12g\n", frame, unit.frames,
        unsigned(uint64_t(frame) * 100 / unit.frames), done, kit::TotalEnergy(unit.bodies, unit.softening));
    if (o.cpu < 100) {
      auto busy = std::chrono::steady_clock::now() - started;
      std::this_thread::sleep_for(busy * (100 - o.cpu) / o.cpu);
    }
  }

  const double e1 = kit::TotalEnergy(unit.bodies, unit.softening);
  const double p1 = kit::TotalMomentum(unit.bodies);
  char text[1024];
  snprintf(text, sizeof text,
           "Vornex sample core result\nunit %s\nbodies %zu\nsteps %u\nenergy_initial %.17g\nenergy_final %.17g\n"
           "energy_drift %.6e\nmomentum_drift %.6e\n",
           unit.name.c_str(), unit.bodies.size(), unit.steps, e0, e1, e0 != 0 ? std::fabs((e1 - e0) / e0) : 0.0,
           std::fabs(p1 - p0));
  Log("Writing local files\n");
  if (WriteAll(f.results, kit::SealResult(text)) != 0) {
    Log("Cannot write the results %s\n", f.results.c_str());
    return CORE_FILE_IO_ERROR;
  }
  remove(f.checkpoint.c_str());
  Log("Energy %.12g -> %.12g, relative drift %.3e\n", e0, e1, e0 != 0 ? std::fabs((e1 - e0) / e0) : 0.0);
  Log("Finished the work unit\n");
  return CORE_FINISHED_UNIT;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    fprintf(stderr, "samplecore: bad arguments\n");
    return CORE_BAD_ARGUMENTS;
  }
  Files f = UnitFiles(o);
  logFile = fopen(f.log.c_str(), "a");
  if (o.cleanup) return Cleanup(f);

  if (o.hasPriority && setpriority(PRIO_PROCESS, 0, o.priority == 96 ? 10 : 19) != 0)
    Log("Could not lower the priority\n");
  Log("Vornex sample core 1.0 (N-body, velocity Verlet) on unit %s\n", o.suffix.c_str());
  if (!o.flags.empty()) Log("Flags:%s\n", o.flags.c_str());
  int status = Run(o, f);
  Log("Core status %d\n", status);
  if (logFile != nullptr) fclose(logFile);
  return status;
}
