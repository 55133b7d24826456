// Program start-up (see client/startup.h).
#include "client/startup.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/coreconfine.h"
#include "client/corerun.h"
#include "client/corewatch.h"
#include "client/dirlock.h"
#include "client/log.h"
#include "client/shutdown.h"
#include "client/status.h"
#include "config/configure.h"
#include "config/settings.h"
#include "protocol/assign.h"
#include "queue/queue.h"
#include "queue/report.h"
#include "v3/byteorder.h"
#include "v3/file.h"
#include "v3/format.h"
#include "v3/process.h"
#include "v3/str.h"
#include "v3/terminal.h"
#include "v3/thread.h"

namespace {

constexpr uint32_t QUEUE_INDEX_LIMIT = 10;
constexpr const char WORK_DIR[] = "work/";
constexpr const char MY_PAGE[] = "MyVornex.html";
constexpr const char HASH_LINE[] =
    "###############################################################################\n";
static_assert(sizeof HASH_LINE - 2 == 79);

// Banner labels, one per build flavour 1..9 (index 0 unused).
constexpr const char* FLAVOUR_LABELS[10] = {
    "",
    " Windows Graphical Edition ",
    " Windows Console Edition ",
    " Mac OS Graphical Edition ",
    " Mac OS X Console Edition ",
    " Windows Lumora Edition ",
    " FreeBSD Console Edition ",
    " Solaris Console Edition ",
    " Linux Graphical Edition ",
    " Linux Console Edition ",
};
static_assert(sizeof(" Linux Console Edition ") - 1 <= 77);

void PrintCentred(const char* text) {
  size_t length = strlen(text);
  int pad = length < 79 ? int((79 - length) / 2) : 0;
  LogPrintRaw("%*s%s\n", pad, "", text);
}

// Reads an unsigned decimal option value; false for anything but digits.
bool ParseNumber(const char* text, uint32_t* value) {
  const char* end = nullptr;
  uint32_t v = 0;
  if (v3ParseInt(&v, 4, 0, &end, text, 10) != 0 || !end || *end != '\0') return false;
  *value = v;
  return true;
}

void PrintText(const char* text) { v3Print("%.*s", uint32_t(strlen(text)), text); }

// queue.dat as it is, for a report while another client owns the directory:
// nothing is converted or saved. No file yet (that client has not saved its
// first queue) reads as the empty queue it is about to save. Null when the
// file cannot be read or is in an older layout (the running client converts
// it at its own start).
WorkQueue* ReadQueueAsIs() {
  FILE* f = v3FileStreamOpen(QUEUE_FILE_NAME, "rb");
  if (f == nullptr) return errno == ENOENT ? NewQueue() : nullptr;
  uint8_t image[QUEUE_FILE_SIZE] = {};
  size_t got = std::fread(image, 1, sizeof image, f);
  std::fclose(f);
  uint32_t version = 0;
  v3LoadLE32(&version, image);
  if (got < 4 || version != QUEUE_VERSION) return nullptr;
  WorkQueue* queue = NewQueue();
  if (queue != nullptr) DecodeQueue(*queue, image);
  return queue;
}

// Takes the directory lock before anything is written. Another client
// there: -queueinfo shows the queue read-only and ends with 0, every other
// mode refuses with status 1; a lock file that cannot be used ends with 1.
void TakeDirectoryOrEnd(const RunRequest* request) {
  pid_t holder = 0;
  int error = 0;
  int result = TakeDirectoryLock(DIR_LOCK_FILE, nullptr, &holder, &error);
  if (result == DIR_LOCK_TAKEN) return;
  if (result == DIR_LOCK_FAILED) {
    LogPrint("Fatal: Could not lock %s in this directory (%s); exiting.\n", DIR_LOCK_FILE,
             DirLockErrorText(error));
    v3Exit(EXIT_FAILED_STATUS);
  }
  char who[48] = "";
  if (holder > 0) snprintf(who, sizeof who, " (process %ld)", long(holder));
  if (request->mode != RUN_QUEUE_INFO) {
    LogPrint("Another Vornex client%s is working in this directory; exiting.\n", who);
    v3Exit(EXIT_FAILED_STATUS);
  }
  LogPrint("Another Vornex client%s is working in this directory; its queue is shown, no file is changed.\n",
           who);
  WorkQueue* queue = ReadQueueAsIs();
  if (queue == nullptr) {
    LogPrint("Could not read the work queue\n");
    v3Exit(EXIT_FAILED_STATUS);
  }
  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Queue Status:\n");
  PrintQueue(queue);
  FreeQueue(queue);
  v3Exit(EXIT_SUCCESS_STATUS);
}

// The assignment servers in use, for the start-up log.
void LogAssignServers() {
  char text[2 * ASSIGN_HOST_SIZE + 64] = "";
  size_t used = 0;
  for (uint32_t i = 0; i < ASSIGN_SERVER_COUNT; ++i) {
    const char* host = AssignServerHost(i);
    const char* role = i == 0 ? "primary" : "secondary";
    int n = host[0] != '\0'
                ? snprintf(text + used, sizeof text - used, "%s%s:%u (%s)", i ? ", " : "", host,
                           unsigned(AssignServerPort(i)), role)
                : snprintf(text + used, sizeof text - used, "%sno %s", i ? ", " : "", role);
    if (n < 0 || size_t(n) >= sizeof text - used) break;
    used += size_t(n);
  }
  LogPrint("- Assignment servers: %s\n", text);
}

// The run modes that need nothing from the network: the queue report and
// the deletion of a unit. They never ask the assignment servers for a user
// ID (which could take hours of retries without a network); a client that
// has none yet gets one on its next normal run.
bool WorksOffline(const RunRequest* request) {
  return request->mode == RUN_QUEUE_INFO || request->mode == RUN_DELETE_UNIT;
}


}  // namespace

int ParseArguments(int argc, char** argv, RunRequest* request) {
  // One-shot modes asked for; checked once the whole line has parsed, so
  // that an option's own fault (a missing value above all) is the one told.
  uint32_t oneShotModes = 0;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    auto is = [arg](const char* name) { return strncmp(arg, name, 16) == 0; };
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (is("-delete") || is("-send") || is("-queueinfo")) ++oneShotModes;
    if (is("-config")) {
      request->mode = RUN_CONFIGURE;
      v3Print("Vornex User Configuration\n\n");
    } else if (is("-local")) {
      v3Print("Using local directory for work files\n");
    } else if (is("-delete")) {
      if (!value) {
        v3Print("Error: -delete must be followed by an argument\n");
        return -1;
      }
      ++i;
      uint32_t x = 0;
      if (!ParseNumber(value, &x)) {
        v3Print("Error: -delete must be followed by a number\n");
        return -1;
      }
      if (x >= QUEUE_INDEX_LIMIT) {
        v3Print("Error: Argument to -delete out of range. Must be <%i", int32_t(QUEUE_INDEX_LIMIT));
        return -1;
      }
      request->mode = RUN_DELETE_UNIT;
      request->index = x;
    } else if (is("-verbosity")) {
      if (!value) {
        v3Print("Error: -verbosity must be followed by an argument\n");
        return -1;
      }
      ++i;
      uint32_t x = 0;
      if (!ParseNumber(value, &x) || x < 1 || x > 9) {
        v3Print("Error: Verbosity must be between 1 (min) and 9 (max)");
        return -1;
      }
      clientLog.verbosity = x;
    } else if (is("-queueinfo")) {
      request->mode = RUN_QUEUE_INFO;
    } else if (is("-send")) {
      if (!value) {
        v3Print("Error: -send must be followed by an argument\n");
        return -1;
      }
      ++i;
      if (strcmp(value, "all") == 0) {
        request->mode = RUN_SEND_RESULTS;
        request->index = 1;
      } else {
        uint32_t x = 0;
        if (!ParseNumber(value, &x)) {
          v3Print("Error: -send must be followed by a number or all\n");
          return -1;
        }
        request->mode = RUN_SEND_RESULTS;
        request->index = 0;
        request->sendIndex = x;
      }
    } else if (is("-pause")) {
      runOptions.pauseAfterUnit = 1;
    } else if (is("-forceasm")) {
      runOptions.forceAsm = 1;
    } else if (is("-advmethods")) {
      runOptions.advMethods = 1;
    } else if (is("-betateam")) {
      runOptions.betaTeam = 1;
    } else if (is("-internal")) {
      runOptions.internalTester = 1;
    } else if (is("-license")) {
      PrintLicense();
      v3Exit(0);
    } else if (is("-freeBSD")) {
      runOptions.brandElf = 1;
    } else {
      v3Print("Bad argument: %.*s\n", uint32_t(strlen(arg)), arg);
      return -1;
    }
  }
  // Two one-shot modes would do only the last one asked: refused, so that
  // nobody takes a delete for a send.
  if (oneShotModes > 1) {
    v3Print("Error: only one of -delete, -send and -queueinfo may be given\n");
    return -1;
  }
  return 0;
}

void PrintUsage() {
  v3Print("Vornex Version ");
  PrintText(CLIENT_VERSION);
  v3Print("\nUsage:   %.30s [-mode]\n\n", runOptions.programName);
  v3Print(
      "modes:\n"
      "  -config      Configure user information\n"
      "  -queueinfo   Get information on queued work units\n"
      "  -delete x    Delete item #x from work queue\n"
      "  -send x      Send result #x to server. Use x=all to send all results\n"
      "  -verbosity x Sets the output level, from 1 to 9 (max). The default is 3\n"
      "  -pause       Pause after finishing & trying to send current unit\n"
      "  -forceasm    Force core assembly optimizations to be used if available\n"
      "  -advmethods  Use new advanced scientific menthods (beta)\n");
  v3Print("  -freeBSD     Make brandelf system call on downloaded cores.\n");
  v3Print("\n");
}

void PrintBanner() {
  char first[sizeof HASH_LINE + 1];
  snprintf(first, sizeof first, "\n%s", HASH_LINE);
  const uint32_t flavour = runOptions.buildFlavour;
  const char* label = flavour >= 1 && flavour <= 9 ? FLAVOUR_LABELS[flavour] : "";
  // The label overwrites the line from its second '#'; its NUL is not copied,
  // so the line keeps its 79 characters.
  memcpy(first + 2, label, strlen(label));
  LogPrintRaw("%s", first);
  LogPrintRaw("%s", HASH_LINE);
  LogPrintRaw("\n");
  LogPrintRaw("                       Vornex Client Version %s\n", CLIENT_VERSION);
  LogPrintRaw("\n");
  PrintCentred(PROJECT_WEB_BASE);
  PrintCentred(PROJECT_HELP_EMAIL);
  LogPrintRaw("\n");
  LogPrintRaw("%s", HASH_LINE);
  LogPrintRaw("%s", HASH_LINE);
  LogPrintRaw("\n");
}

void PrintLicense() {
  v3Print(
      "Vornex Client License Agreement\n"
      "\n"
      "This program is the client of the Vornex volunteer computing project. You may\n"
      "install and run it on computers that you own or are permitted to use, so that\n"
      "they compute work units for the project and return the results to it.\n"
      "\n"
      "The software is provided as is, without warranty of any kind, express or\n"
      "implied, including fitness for a particular purpose. You run it at your own\n"
      "risk; the project is not liable for any damage or loss arising from its use.\n"
      "\n"
      "You may not alter the program, its cores or their results, nor return results\n"
      "that were not computed by an unaltered core. You may pass the program on only\n"
      "unchanged, complete and free of charge.\n"
      "\n"
      "The current version of this software may be obtained from the project's web\n"
      "site, %.200s/download.html.\n",
      PROJECT_WEB_BASE);
}

int ClientStartup(int argc, char** argv, RunRequest* request) {
  runOptions.buildFlavour = 9;

  if (ParseArguments(argc, argv, request) != 0) {
    v3Print("Bad Argument(s) received\n\n");
    PrintUsage();
    v3Print("Please note the above recognized flags and try again.\n");
    v3Print("Press any key to exit.\n");
    char key = 0;
    v3ReadKeys(&key, 1, V3_KEYS_NOECHO);
    SetExitStatus(EXIT_BAD_COMMAND_LINE);
    SignalHandler(SIGTERM);
  }

  TakeDirectoryOrEnd(request);

  OpenLogFile();
  PrintBanner();
  if (argc > 1) {
    LogPrintRaw("Arguments: ");
    for (int i = 1; i < argc; ++i) LogPrintRaw("%s ", argv[i]);
  }
  LogPrintRaw("\n\n");

  bool configure = request->mode == RUN_CONFIGURE;
  const bool offline = WorksOffline(request);
  if (LoadSettings(offline ? nullptr : GetUserId) != 0) {
    SettingsProblem problem = LoadSettingsProblemKind();
    if (offline && problem == SETTINGS_NO_USER_ID && clientLog.verbosity >= LOG_PROGRESS)
      LogPrint("- No request made: -queueinfo and -delete need no user ID; the next normal run asks for one\n");
    // A sound client.cfg that lacks only what the network gives (a user ID,
    // or a server to ask for one) serves a run that uses no network.
    const bool enough = offline && (problem == SETTINGS_NO_USER_ID || problem == SETTINGS_NO_SERVER);
    if (!enough && !configure) {
      // Nothing to ask, or nobody to answer: the file stays as it is and the
      // mode asked for is not replaced by the dialogue.
      if (problem == SETTINGS_NO_SERVER) {
        LogPrint("Fatal: %s; or run %.30s -config.\n", LoadSettingsProblem(), runOptions.programName);
        v3Exit(EXIT_FATAL_STATUS);
      }
      if (!isatty(STDIN_FILENO)) {
        LogPrint("Fatal: The settings could not be loaded (%s); run %.30s -config at a terminal.\n",
                 LoadSettingsProblem(), runOptions.programName);
        v3Exit(EXIT_FATAL_STATUS);
      }
    }
    // Only a missing file is replaced by defaults: a file that loaded keeps
    // the user's values (a needed proxy above all) as the dialogue's answers.
    if (!enough) {
      if (problem == SETTINGS_NO_FILE) DefaultSettings();
      configure = true;
    }
  }
  if (configure) {
    for (;;) {
      LogPrint("Configuring Vornex...\n\n");
      int dialogue = Configure();
      WriteMyPage();
      if (LoadSettings(GetUserId) == 0) break;
      if (dialogue == CONFIGURE_INPUT_ENDED) {
        // Asking again cannot help once terminal input has ended.
        LogPrint("Fatal: The settings could not be loaded (%s); run %.30s -config at a terminal.\n",
                 LoadSettingsProblem(), runOptions.programName);
        v3Exit(EXIT_FATAL_STATUS);
      }
    }
  }
  if (AssignServerHost(0)[0] == '\0' && !offline) {
    LogPrint("Fatal: %s; or run %.30s -config.\n", NoAssignServerProblem(), runOptions.programName);
    v3Exit(EXIT_FATAL_STATUS);
  }
  if (clientLog.verbosity >= LOG_PROGRESS) LogAssignServers();
  if (clientLog.verbosity >= LOG_PROGRESS) {
    LogCoreConfinement();
    char held[256];
    CoreWatchLine(held, sizeof held);
    LogPrint("%s", held);
  }

  if (!FileIsNonEmpty(MY_PAGE)) WriteMyPage();

  v3Dir dir{};
  if (v3DirOpen(&dir, WORK_DIR, V3_DIR_OPEN) == 0) {
    v3DirClose(&dir);
  } else {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Work directory not found. Creating...\n");
    v3Dir created{};
    if (v3DirOpen(&created, WORK_DIR, V3_DIR_CREATE) != 0) {
      if (clientLog.verbosity >= LOG_FATAL) LogPrint("+ Could not access or create work directory, exiting.\n");
      v3Exit(-1);
    }
    v3DirClose(&created);
  }

  WorkQueue* queue = LoadQueue();
  if (!queue) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Could not open work queue, generating new queue...\n");
    queue = NewQueue();
    if (!queue || SaveQueue(queue) != 0) {
      if (clientLog.verbosity >= LOG_DIAGNOSTIC) LogPrint("Fatal: Could not save work queue to disk\n");
      v3Exit(-1);
    }
  }
  request->queue = queue;
  CheckQueue(queue, CleanupUnit);

  request->ready = 1;
  return 0;
}
