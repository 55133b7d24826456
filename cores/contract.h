// What a core and the client agree on: the core's exit status codes (with
// their names), the files a core shares with the client in the work
// directory, and the layout of the progress record a core keeps there.
// Shared by the client, the tests' core and the sample core.
#pragma once

#include <cstddef>
#include <cstdint>

// Exit status codes of a core run (the process exit status, 0..255).
constexpr int CORE_SETTINGS_CHANGED = 98;    // restart the core at once
constexpr int CORE_START_FAILED = 99;        // also: the core could not be launched
constexpr int CORE_FINISHED_UNIT = 100;      // results ready, unit fully computed
constexpr int CORE_SPECIAL_EXIT = 101;       // end of a -cleanup run
constexpr int CORE_INTERRUPTED = 102;        // ended after SIGTERM
constexpr int CORE_OUTDATED = 110;           // core too old for the unit
constexpr int CORE_BAD_WORK_FORMAT = 111;
constexpr int CORE_WORK_UNIT_INVALID = 112;
constexpr int CORE_FILES_CORRUPT = 113;
constexpr int CORE_RESULT_READY = 114;       // results ready
constexpr int CORE_BAD_ARGUMENTS = 115;
constexpr int CORE_MISSING_WORK_FILES = 116;
constexpr int CORE_FILE_IO_ERROR = 117;
constexpr int CORE_ABSENT = 120;             // core file missing or corrupted

struct CoreStatusName {
  int code;
  const char* name;
};

constexpr CoreStatusName CORE_STATUS_NAMES[] = {
    {CORE_SETTINGS_CHANGED, "SETTINGS_CHANGED"},
    {CORE_START_FAILED, "START_FAILED"},
    {CORE_FINISHED_UNIT, "FINISHED_UNIT"},
    {CORE_SPECIAL_EXIT, "SPECIAL_EXIT"},
    {CORE_INTERRUPTED, "INTERRUPTED"},
    {CORE_OUTDATED, "CORE_OUTDATED"},
    {CORE_BAD_WORK_FORMAT, "BAD_WORK_FORMAT"},
    {CORE_WORK_UNIT_INVALID, "WORK_UNIT_INVALID"},
    {CORE_FILES_CORRUPT, "FILES_CORRUPT"},
    {CORE_RESULT_READY, "RESULT_READY"},
    {CORE_BAD_ARGUMENTS, "BAD_ARGUMENTS"},
    {CORE_MISSING_WORK_FILES, "MISSING_WORK_FILES"},
    {CORE_FILE_IO_ERROR, "FILE_IO_ERROR"},
    {CORE_ABSENT, "CORE_ABSENT"},
};

// The name of a status code, or null for a code outside the table.
constexpr const char* CoreStatusText(int code) {
  for (const CoreStatusName& entry : CORE_STATUS_NAMES)
    if (entry.code == code) return entry.name;
  return nullptr;
}

// The core executable's name is made by CoreFileName (cores/coredownload.h).

// The work directory and the per-unit files, NN being the two-digit queue
// index ("%02d").
constexpr const char CORE_WORK_DIR[] = "work/";
constexpr const char CORE_LOG_FORMAT[] = "%slogfile_%s.txt";      // dir, suffix
constexpr const char CORE_PROGRESS_FORMAT[] = "%swuinfo_%02u.dat"; // dir, index
constexpr const char CORE_DATA_FORMAT[] = "%swudata_%02u.dat";
constexpr const char CORE_RESULTS_FORMAT[] = "%swuresults_%02u.dat";

// Longest results file a core may leave.
constexpr size_t CORE_RESULTS_MAX = 2097152;

// Progress record (work/wuinfo_NN.dat): the client reads exactly its first
// 512 bytes; the integers are little-endian.
constexpr size_t PROGRESS_RECORD_SIZE = 512;
constexpr size_t PROGRESS_NAME = 4;         // NUL-terminated unit name
constexpr size_t PROGRESS_NAME_SIZE = 80;
constexpr size_t PROGRESS_TOTAL = 84;       // u32 total steps
constexpr size_t PROGRESS_COMPLETED = 88;   // u32 steps completed
static_assert(PROGRESS_NAME + PROGRESS_NAME_SIZE == PROGRESS_TOTAL);
static_assert(PROGRESS_COMPLETED + 4 <= PROGRESS_RECORD_SIZE);

// Log lines that announce fresh progress begin with one of these.
constexpr const char CORE_PROGRESS_LINE_1[] = "Finished";
constexpr const char CORE_PROGRESS_LINE_2[] = "Writing local files";
