// The INI configuration engine (see config.h).
#include "v3/config.h"

#include "v3/file.h"
#include "v3/format.h"
#include "v3/memory.h"
#include "v3/str.h"

namespace {

// Permission bits of a saved file: it may hold a proxy password.
constexpr uint32_t CONFIG_FILE_MODE = 0600;

// Does the stored name begin with the requested one? An empty request
// matches nothing.
bool NameMatches(const char* stored, const char* requested) {
  const uint64_t n = v3StrLen(requested);
  return stored && n > 0 && v3StrCompare(stored, requested, n) == 0;
}

bool KeyIsLive(const ConfigKey& k) {
  return k.state == CONFIG_KEY_LOADED || k.state == CONFIG_KEY_SET;
}

void ReleaseContents(ConfigStore* store) {
  for (uint32_t i = 0; i < store->sectionCount; ++i) {
    ConfigSection& section = store->sections[i];
    for (uint32_t j = 0; j < section.keyCount; ++j) {
      if (section.keys[j].ownStorage) v3MemFree(section.keys[j].key);
    }
    v3MemFree(section.keys);
    if (section.state == CONFIG_SECTION_SET) v3MemFree(section.name);
  }
  v3MemFree(store->sections);
  v3MemFree(store->text);
  store->sections = nullptr;
  store->sectionCount = 0;
  store->text = nullptr;
  store->textSize = 0;
}

// Appends a zero-filled section; null when the array cannot grow.
ConfigSection* AppendSection(ConfigStore* store) {
  void* grown = v3MemRealloc(store->sections,
                             uint64_t(store->sectionCount + 1) * sizeof(ConfigSection), MEM_NORMAL);
  if (!grown) return nullptr;
  store->sections = static_cast<ConfigSection*>(grown);
  ConfigSection* section = &store->sections[store->sectionCount++];
  *section = ConfigSection{};
  return section;
}

// Appends a zero-filled key; null when the array cannot grow.
ConfigKey* AppendKey(ConfigSection* section) {
  void* grown = v3MemRealloc(section->keys, uint64_t(section->keyCount + 1) * sizeof(ConfigKey),
                             MEM_NORMAL);
  if (!grown) return nullptr;
  section->keys = static_cast<ConfigKey*>(grown);
  ConfigKey* key = &section->keys[section->keyCount++];
  *key = ConfigKey{};
  return key;
}

// One block holding key, NUL, value, NUL; null when it cannot be allocated.
char* MakeKeyStorage(const char* key, uint64_t keyLength, const char* value, uint64_t valueLength) {
  char* block = static_cast<char*>(v3MemAlloc(keyLength + valueLength + 2, MEM_NORMAL));
  if (!block) return nullptr;
  v3MemCopy(block, key, keyLength);
  if (valueLength) v3MemCopy(block + keyLength + 1, value, valueLength);
  return block;  // zero-filled: both terminators are already there
}

// Points k at storage made by MakeKeyStorage, which k owns from now on.
void UseKeyStorage(ConfigKey* k, char* storage, uint64_t keyLength, uint64_t valueLength) {
  k->state = CONFIG_KEY_SET;
  k->ownStorage = 1;
  k->key = storage;
  k->value = storage + keyLength + 1;
  k->size = uint32_t(keyLength + valueLength + 2);
}

// The first ch in [from, end), or null; NUL bytes are ordinary.
char* FindByte(char* from, char* end, char ch) {
  for (; from < end; ++from)
    if (*from == ch) return from;
  return nullptr;
}

// Splits the loaded text into sections and keys, in place. Works line by
// line over the whole text (a NUL byte in the file does not end it): a line
// starting with '[' is a heading, any other line under a good heading
// holding '=' is a key, and every other line is skipped. A line holding a
// NUL byte is skipped too (a heading so damaged counts as one without ']'),
// so that the lines after it are kept and survive the next save.
int Parse(ConfigStore* store) {
  char* const end = store->text + store->textSize - 1;  // the NUL added at load
  char* p = FindByte(store->text, end, '[');
  if (!p) return 0;  // no heading at all: an empty store
  ConfigSection* current = nullptr;
  while (p < end) {
    char* lineEnd = FindByte(p, end, '\n');
    char* next = lineEnd ? lineEnd + 1 : end;
    const uint64_t lineLength = uint64_t((lineEnd ? lineEnd : end) - p);
    const bool damaged = FindByte(p, p + lineLength, '\0') != nullptr;
    if (*p == '[') {
      char* close = damaged ? nullptr : v3StrChar(p, ']', lineLength);
      current = nullptr;
      if (close) {
        *close = '\0';
        current = AppendSection(store);
        if (!current) return -1;
        current->state = CONFIG_SECTION_LOADED;
        current->name = p + 1;
        current->nameSize = uint32_t(close - p);  // name length + 1
      }
    } else if (current && !damaged) {
      char* equals = v3StrChar(p, '=', lineLength);
      if (equals) {
        if (lineEnd) *lineEnd = '\0';
        *equals = '\0';
        ConfigKey* key = AppendKey(current);
        if (!key) return -1;
        key->state = CONFIG_KEY_LOADED;
        key->key = p;
        key->value = equals + 1;
        key->size = uint32_t(lineLength + 1);  // key + value + 2
      }
    }
    p = next;
  }
  return 0;
}

}  // namespace

int v3ConfigLoad(ConfigStore* store, const char* fileName) {
  if (!store) return -1;
  v3MutexGuard guard(&store->lock);
  if (!fileName) {
    if (store->sectionCount != 0) return -1;
    ReleaseContents(store);
    return 0;
  }

  v3File file{};
  int rc = v3FileOpen(&file, fileName, V3_FILE_READ, V3_LOCK_SHARED);
  if (rc != 0) return rc;
  uint64_t size = 0;
  rc = v3FileSize(&size, &file);
  if (rc != 0) {
    v3FileClose(&file);
    return rc;
  }

  ReleaseContents(store);
  if (size == 0) {
    v3FileClose(&file);
    return -1;
  }
  char* text = static_cast<char*>(v3MemAlloc(size + 1, MEM_NORMAL));
  if (!text) {
    v3FileClose(&file);
    return -1;
  }
  uint64_t got = 0;
  while (got < size) {
    uint64_t count = 0;
    if (v3FileRead(text + got, &count, &file, size - got) != 0 || count == 0) break;
    got += count;
  }
  v3FileClose(&file);
  if (got < size) {
    v3MemFree(text);
    return -1;
  }

  store->text = text;
  store->textSize = size + 1;
  if (Parse(store) != 0) {
    ReleaseContents(store);
    return -1;
  }
  return 0;
}

const char* v3ConfigGet(ConfigStore* store, const char* section, const char* key) {
  if (!store || !section || !key) return nullptr;
  v3MutexGuard guard(&store->lock);
  for (uint32_t i = 0; i < store->sectionCount; ++i) {
    const ConfigSection& s = store->sections[i];
    if (!NameMatches(s.name, section)) continue;
    for (uint32_t j = 0; j < s.keyCount; ++j) {
      if (KeyIsLive(s.keys[j]) && NameMatches(s.keys[j].key, key)) return s.keys[j].value;
    }
  }
  return nullptr;
}

int v3ConfigSet(ConfigStore* store, const char* section, const char* key, const char* value) {
  if (!store || !section || !key) return -1;
  const uint64_t keyLength = v3StrLen(key);
  const uint64_t valueLength = v3StrLen(value);
  if (keyLength == 0 || v3StrLen(section) == 0) return -1;  // could never be found again
  if (keyLength + valueLength + 2 > UINT32_MAX) return -1;
  v3MutexGuard guard(&store->lock);

  ConfigSection* target = nullptr;
  for (uint32_t i = 0; i < store->sectionCount && !target; ++i) {
    if (NameMatches(store->sections[i].name, section)) target = &store->sections[i];
  }

  if (!target) {
    if (!value) return 0;  // deleting from a section that does not exist
    const uint64_t nameLength = v3StrLen(section);
    char* name = static_cast<char*>(v3MemAlloc(nameLength + 1, MEM_NORMAL));
    char* storage = MakeKeyStorage(key, keyLength, value, valueLength);
    ConfigSection* added = (name && storage) ? AppendSection(store) : nullptr;
    ConfigKey* k = added ? AppendKey(added) : nullptr;
    if (!k) {
      // Nothing half-made stays behind: a section without its key would be
      // written as nothing anyway, but it must not hold a dangling name.
      if (added) --store->sectionCount;
      v3MemFree(name);
      v3MemFree(storage);
      return -1;
    }
    v3MemCopy(name, section, nameLength);
    added->state = CONFIG_SECTION_SET;
    added->name = name;
    added->nameSize = uint32_t(nameLength + 1);
    UseKeyStorage(k, storage, keyLength, valueLength);
    return 0;
  }

  ConfigKey* found = nullptr;
  for (uint32_t j = 0; j < target->keyCount && !found; ++j) {
    if (NameMatches(target->keys[j].key, key)) found = &target->keys[j];
  }

  if (!value) {
    // A deleted key keeps its bytes, so its name can still be matched and a
    // later set revives it where it stood.
    if (found) found->state = CONFIG_KEY_DELETED;
    return 0;
  }

  if (!found) {
    char* storage = MakeKeyStorage(key, keyLength, value, valueLength);
    if (!storage) return -1;
    ConfigKey* k = AppendKey(target);
    if (!k) {
      v3MemFree(storage);
      return -1;
    }
    UseKeyStorage(k, storage, keyLength, valueLength);
    return 0;
  }

  // The key keeps its stored name, which may be longer than the requested
  // prefix; the room for the value is what follows that name.
  const uint64_t storedKeyLength = v3StrLen(found->key);
  const uint64_t valueRoom = found->size - storedKeyLength - 1;  // bytes, NUL included
  if (valueLength + 1 <= valueRoom) {
    v3MemCopy(found->value, value, valueLength);
    found->value[valueLength] = '\0';
    found->state = found->ownStorage ? CONFIG_KEY_SET : CONFIG_KEY_LOADED;
    return 0;
  }
  char* storage = MakeKeyStorage(found->key, storedKeyLength, value, valueLength);
  if (!storage) return -1;  // the key keeps its old value
  if (found->ownStorage) v3MemFree(found->key);
  UseKeyStorage(found, storage, storedKeyLength, valueLength);
  return 0;
}

int v3ConfigSave(ConfigStore* store, const char* fileName) {
  if (!store || !fileName) return -1;
  v3MutexGuard guard(&store->lock);

  // Measure, then format the whole file into one block, so that it can be
  // put in place in a single atomic replacement.
  uint64_t total = 0;
  for (uint32_t i = 0; i < store->sectionCount; ++i) {
    const ConfigSection& s = store->sections[i];
    uint64_t body = 0;
    for (uint32_t j = 0; j < s.keyCount; ++j) {
      if (KeyIsLive(s.keys[j])) body += v3StrLen(s.keys[j].key) + v3StrLen(s.keys[j].value) + 2;
    }
    if (body > 0) total += v3StrLen(s.name) + 3 + body + 1;
  }

  char* out = static_cast<char*>(v3MemAlloc(total + 1, MEM_NORMAL));
  if (!out) return -1;
  uint64_t used = 0;
  for (uint32_t i = 0; i < store->sectionCount; ++i) {
    const ConfigSection& s = store->sections[i];
    bool anyLive = false;
    for (uint32_t j = 0; j < s.keyCount && !anyLive; ++j) anyLive = KeyIsLive(s.keys[j]);
    if (!anyLive) continue;
    used += v3PrintBuf(out + used, total + 1 - used, "[%.*s]\n", uint32_t(v3StrLen(s.name)), s.name);
    for (uint32_t j = 0; j < s.keyCount; ++j) {
      const ConfigKey& k = s.keys[j];
      if (!KeyIsLive(k)) continue;
      used += v3PrintBuf(out + used, total + 1 - used, "%.*s=%.*s\n", uint32_t(v3StrLen(k.key)),
                         k.key, uint32_t(v3StrLen(k.value)), k.value);
    }
    used += v3PrintBuf(out + used, total + 1 - used, "\n");
  }

  // client.cfg may be a link on purpose (kept under configuration
  // management): the file it leads to is replaced, in that file's own
  // directory, and the link stays.
  char target[V3_PATH_MAX + 1];
  int rc = v3FileResolveLinks(target, fileName);
  if (rc == 0) rc = v3FileReplace(target, out, used, CONFIG_FILE_MODE);
  v3MemFree(out);
  return rc;
}

void v3ConfigFree(ConfigStore* store) {
  if (!store) return;
  {
    v3MutexGuard guard(&store->lock);
    ReleaseContents(store);
  }
  v3MutexDestroy(&store->lock);
}
