// INI-style configuration files ("[section]" headings followed by key=value
// lines) loaded whole into a ConfigStore, looked up, changed and written back.
//
// Loaded headings, keys and values stay inside the store's copy of the file
// text (the parser ends them with NULs in place); only what a set adds or
// grows gets storage of its own. Section and key names match by prefix: a
// stored name matches when it begins with the requested name
// (case-sensitive), so a get of "port" finds "portable" when that comes
// first. Every operation holds the store's own lock for its whole duration.
//
// Syntax read: anything before the first '[' is ignored; a heading is
// "[name]" (the rest of its line, such as a carriage return, is ignored);
// each following line up to the next line that begins with '[' is
// key=value, nothing trimmed (blanks, tabs and a carriage return belong to
// the key or value; a value may contain '='). Lines end with a line feed; the
// last line may lack one. A line with no '=' (an empty line, a stray word) is
// skipped, and so are the lines under a heading that lacks its ']'.
// Duplicate headings make separate sections, duplicate keys separate keys.
//
// Syntax written, for each section with at least one live key, in order:
// "[name]\n", one "key=value\n" per live key, then "\n".
#pragma once

#include <cstdint>

#include "v3/mutex.h"

// ConfigKey.state
constexpr uint32_t CONFIG_KEY_DELETED = 0;
constexpr uint32_t CONFIG_KEY_LOADED = 1;  // live, in the store's text
constexpr uint32_t CONFIG_KEY_SET = 2;     // live, own storage: key, NUL, value, NUL

// ConfigSection.state
constexpr uint32_t CONFIG_SECTION_LOADED = 1;  // name lives in the store's text
constexpr uint32_t CONFIG_SECTION_SET = 2;     // name has storage of its own

struct ConfigKey {
  uint32_t size;   // bytes for key and value together: key len + value len + 2
  uint32_t state;  // CONFIG_KEY_*
  char* key;
  char* value;
  // 1 when key and value live in storage of the key's own (one block at key),
  // which a deleted key keeps so that its name can still be matched and a
  // later set revives it in its place.
  uint32_t ownStorage;
};

struct ConfigSection {
  uint32_t nameSize;  // name length + 1
  uint32_t state;     // CONFIG_SECTION_*
  char* name;
  ConfigKey* keys;    // in file order, new keys appended
  uint32_t keyCount;
};

// Create zero-filled (static storage or `ConfigStore store{};`); no
// initialisation call is needed. Release with v3ConfigFree.
struct ConfigStore {
  char* text;               // the loaded file plus a terminating NUL, or null
  uint64_t textSize;        // bytes in text, the NUL included
  ConfigSection* sections;  // in file order, new sections appended
  uint32_t sectionCount;
  v3Mutex lock;
};

// Loads the file into the store, forgetting what it held before.
// Returns 0 (also for a file without any heading, which gives an empty
// store); -1 for an absent store, an empty file (size 0), a failed allocation
// or a short read; otherwise the file layer's error from the open (-2 missing,
// -5 another process holds an exclusive lock, ...) or the size query.
// With no file name: 0 after emptying a store that has no sections, -1 if it
// has some. Thread-safe per store.
int v3ConfigLoad(ConfigStore* store, const char* fileName);

// Writes the store to the file, atomically: a crash leaves either the old
// file or the new one, never a partial one. The file has permission bits
// 0600 (it may hold a password). When the name is a symbolic link, the file
// at the end of its links is replaced (in its own directory) and the link
// kept. Returns 0 once written; -1 for an absent
// store or name or a failed allocation; otherwise the file layer's error.
// Thread-safe per store.
int v3ConfigSave(ConfigStore* store, const char* fileName);

// The value of the first live key matching key in the first matching section
// that has one; null when there is none or store is absent. The text belongs
// to the store and stays valid until that key is set or deleted, or the store
// is loaded again or freed; the caller copies it when other threads may do so.
const char* v3ConfigGet(ConfigStore* store, const char* section, const char* key);

// Sets key in the first section matching section to value (null deletes the
// key). A missing section is appended at the end, a missing key at the end of
// its section. Returns 0; -1 for an absent store, section or key, or a failed
// allocation (the store stays usable). Deleting a key that does not exist
// changes nothing and returns 0. Thread-safe per store.
int v3ConfigSet(ConfigStore* store, const char* section, const char* key,
                const char* value);

// Releases everything the store owns, leaves it empty (usable again) and
// destroys its lock. Must not race with other operations on the store.
void v3ConfigFree(ConfigStore* store);
