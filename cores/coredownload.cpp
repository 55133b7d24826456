// Core naming and download: the bundle named after the core number is
// fetched from the unit's core download location, verified and unpacked into
// the core file, optionally branded for the host system, then deleted.
#include "cores/coredownload.h"

#include <cstdio>
#include <cstdlib>

#include "client/log.h"
#include "client/options.h"
#include "cores/bundle.h"
#include "protocol/download.h"
#include "v3/file.h"
#include "v3/spawn.h"
#include "v3/str.h"

int CoreFileName(char* out, size_t size, uint32_t coreNumber) {
  if (out == nullptr || size == 0) return -1;
  const char* prefix = runOptions.buildFlavour == 5 ? CORE_FILE_PREFIX_FLAVOUR5 : CORE_FILE_PREFIX;
  int n = snprintf(out, size, CORE_FILE_FORMAT, prefix, coreNumber);
  return n >= 0 && size_t(n) < size ? 0 : -1;
}

int BundleFileName(char* out, size_t size, uint32_t coreNumber) {
  if (out == nullptr || size == 0) return -1;
  int n = snprintf(out, size, BUNDLE_FILE_FORMAT, coreNumber);
  return n >= 0 && size_t(n) < size ? 0 : -1;
}

int CoreRequestPath(const char* location, uint8_t flags, uint32_t coreNumber, char* host, char* path) {
  if (location == nullptr || host == nullptr || path == nullptr) return -1;
  char bundle[CORE_NAME_MAX];
  if (BundleFileName(bundle, sizeof bundle, coreNumber) != 0) return -1;
  // The host ends at the first '/' after the first character, or after 128
  // characters; the path is the rest.
  size_t length = v3StrLen(location);
  size_t cut = length;
  for (size_t i = 1; i < length; i++) {
    if (location[i] == '/') {
      cut = i;
      break;
    }
  }
  if (cut > CORE_HOST_MAX) cut = CORE_HOST_MAX;
  for (size_t i = 0; i < cut; i++) host[i] = location[i];
  host[cut] = '\0';
  const char* rest = location + cut;
  if ((flags & CORE_FLAG_NAMED_BUNDLE) != 0) {
    const char* named = v3StrStr(rest, "Core_", v3StrLen(rest) + 1);
    size_t keep = named != nullptr ? size_t(named - rest) : v3StrLen(rest);
    snprintf(path, CORE_PATH_MAX, "%.*s%s", int(keep), rest, bundle);
  } else {
    snprintf(path, CORE_PATH_MAX, "%s/%s", rest, bundle);
  }
  return 0;
}

bool CorePresent(const char* coreFile) {
  v3FileInfoRecord info{};
  return v3FileLinkInfo(&info, coreFile) == 0 && info.type == V3_TYPE_FILE && info.size > 0;
}

int DownloadCore(uint32_t coreNumber, const char* coreFile, const char* coreLocation, uint8_t coreFlags) {
  if (coreFile == nullptr || coreLocation == nullptr) return -1;
  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("+ Downloading new core: %s\n", coreFile);
  char host[CORE_HOST_MAX + 1];
  char path[CORE_PATH_MAX];
  char bundle[CORE_NAME_MAX];
  if (CoreRequestPath(coreLocation, coreFlags, coreNumber, host, path) != 0 ||
      BundleFileName(bundle, sizeof bundle, coreNumber) != 0)
    return -1;
  if (clientLog.verbosity >= LOG_DIAGNOSTIC) {
    // Both come from the assignment server: shown with visible escapes.
    char shownPath[V3_ESCAPE_GROWTH * CORE_PATH_MAX + 1], shownHost[V3_ESCAPE_GROWTH * CORE_HOST_MAX + 1];
    v3StrEscapeControls(shownPath, sizeof shownPath, path);
    v3StrEscapeControls(shownHost, sizeof shownHost, host);
    LogPrint("Downloading core (%s from %s)\n", shownPath, shownHost);
  }
  const char* failed = nullptr;
  if (DownloadFile(host, path, bundle) != 0) {
    failed = "download";
  } else if (UnzipCore(bundle, coreFile) != 0) {
    failed = "extract";
  }
  if (failed != nullptr) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("+ Error: Could not %s core\n", failed);
    // A partial or unverifiable bundle is of no use to the next try, which
    // fetches it whole again; it would only take disk space meanwhile.
    v3FileDelete(bundle);
    return -1;
  }
  if (runOptions.brandElf != 0) {
    // Its result is not looked at: a system without the tool runs the core
    // unbranded.
    const char* const arguments[] = {"brandelf", "-t", "Linux", coreFile, nullptr};
    v3ProcessHandle child = 0;
    if (v3SpawnProgram(&child, arguments) == 0) v3SpawnWait(child, nullptr, -1);
  }
  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("+ Core successfully engaged\n");
  v3FileDelete(bundle);
  return 0;
}
