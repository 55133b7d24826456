// The INI configuration store: loading, look-ups, changes and saving.
#include "v3/config.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/support.h"
#include "testing/v3_seams.h"
#include "v3/file.h"

namespace {

// A store loaded from the given file text, released at the end of the test.
struct Loaded {
  vnxtest::TempDir dir;
  std::string path;
  ConfigStore store{};
  int rc;
  explicit Loaded(const std::string& text) : path(dir / "client.cfg") {
    vnxtest::WriteFile(path, text);
    rc = v3ConfigLoad(&store, path.c_str());
  }
  ~Loaded() { v3ConfigFree(&store); }
  std::string Saved() {
    const std::string out = dir / "saved.cfg";
    EXPECT_EQ(v3ConfigSave(&store, out.c_str()), 0);
    return vnxtest::ReadFile(out);
  }
  std::string Get(const char* section, const char* key) {
    const char* v = v3ConfigGet(&store, section, key);
    return v ? v : "(none)";
  }
};

TEST(Config, LoadAndSaveRoundTripIsByteExact) {
  Loaded cfg("[settings]\nusername=Anonymous\nteam=0\n\n[http]\nactive=no\n");
  ASSERT_EQ(cfg.rc, 0);
  ASSERT_EQ(cfg.store.sectionCount, 2u);
  EXPECT_STREQ(cfg.store.sections[0].name, "settings");
  EXPECT_EQ(cfg.store.sections[0].nameSize, 9u);
  EXPECT_EQ(cfg.store.sections[0].keyCount, 2u);
  EXPECT_EQ(cfg.store.sections[1].keyCount, 1u);
  EXPECT_EQ(cfg.store.sections[0].keys[1].size, 4u + 1 + 2);  // "team", "0"
  EXPECT_EQ(cfg.Get("settings", "username"), "Anonymous");
  EXPECT_EQ(cfg.Get("http", "active"), "no");
  EXPECT_EQ(cfg.Get("http", "username"), "(none)");
  EXPECT_EQ(cfg.Get("core", "priority"), "(none)");
  // Unchanged entries cost no copy: they point into the loaded text.
  const char* value = v3ConfigGet(&cfg.store, "settings", "team");
  EXPECT_TRUE(value > cfg.store.text && value < cfg.store.text + cfg.store.textSize);

  const std::string saved = cfg.Saved();
  EXPECT_EQ(saved, "[settings]\nusername=Anonymous\nteam=0\n\n[http]\nactive=no\n\n");

  // What was saved loads back to the same thing and saves identically.
  Loaded again(saved);
  ASSERT_EQ(again.rc, 0);
  EXPECT_EQ(again.Saved(), saved);
}

TEST(Config, NothingIsTrimmedAndNamesMatchByPrefix) {
  Loaded cfg("[http]\nhost = proxy\nportable=1\nport=2\nurl=a=b\n[httpx]\nport=3\n");
  ASSERT_EQ(cfg.rc, 0);
  EXPECT_STREQ(cfg.store.sections[0].keys[0].key, "host ");
  EXPECT_EQ(cfg.Get("http", "host"), " proxy");
  EXPECT_EQ(cfg.Get("http", "port"), "1") << "portable comes first and begins with port";
  EXPECT_EQ(cfg.Get("http", "url"), "a=b");
  EXPECT_EQ(cfg.Get("ht", "url"), "a=b");
  EXPECT_EQ(cfg.Get("HTTP", "url"), "(none)") << "matching is case-sensitive";
  EXPECT_EQ(cfg.Get("http", "portables"), "(none)");
  EXPECT_EQ(cfg.Get("http", ""), "(none)");
  EXPECT_EQ(cfg.Get("httpx", "port"), "3");
}

TEST(Config, HandEditedLinesWithoutEqualsAreSkipped) {
  // An empty line right after a heading, Windows line ends, a stray word and
  // a last line without its line feed must not cost the settings after them.
  Loaded cfg(
      "# client settings\n[settings]\n\nusername=bob\r\n"
      "[http]\r\nactive=yes\r\nnonsense\n\n\nhost=example\n"
      "[broken\nlost=1\n"
      "[core]\npriority=96");
  ASSERT_EQ(cfg.rc, 0);
  EXPECT_EQ(cfg.Get("settings", "username"), "bob\r");
  EXPECT_EQ(cfg.Get("http", "active"), "yes\r");
  EXPECT_EQ(cfg.Get("http", "host"), "example");
  EXPECT_EQ(cfg.Get("http", "lost"), "(none)") << "keys under a heading without ']' belong nowhere";
  EXPECT_EQ(cfg.Get("core", "priority"), "96");
  EXPECT_EQ(cfg.Saved(),
            "[settings]\nusername=bob\r\n\n[http]\nactive=yes\r\nhost=example\n\n"
            "[core]\npriority=96\n\n");
}

TEST(Config, SetInPlaceMovedAddedAndDeleted) {
  Loaded cfg("[settings]\nusername=Anonymous\nteam=0\nasknet=no\n\n[http]\nactive=no\n");
  ASSERT_EQ(cfg.rc, 0);
  ConfigKey* name = &cfg.store.sections[0].keys[0];
  const char* where = name->value;

  EXPECT_EQ(v3ConfigSet(&cfg.store, "settings", "username", "Bob"), 0);
  EXPECT_EQ(name->value, where) << "a shorter value is written in place";
  EXPECT_EQ(name->state, CONFIG_KEY_LOADED);

  EXPECT_EQ(v3ConfigSet(&cfg.store, "settings", "username", "A much longer user name"), 0);
  EXPECT_EQ(name->state, CONFIG_KEY_SET);
  EXPECT_NE(name->value, where);
  EXPECT_EQ(v3ConfigSet(&cfg.store, "settings", "username", "An even longer user name than that"), 0);
  EXPECT_EQ(v3ConfigSet(&cfg.store, "settings", "username", "Short"), 0);

  EXPECT_EQ(v3ConfigSet(&cfg.store, "settings", "team", nullptr), 0);
  EXPECT_EQ(cfg.Get("settings", "team"), "(none)");
  EXPECT_EQ(v3ConfigSet(&cfg.store, "settings", "local", "1"), 0);
  EXPECT_EQ(v3ConfigSet(&cfg.store, "core", "priority", "96"), 0);
  EXPECT_EQ(v3ConfigSet(&cfg.store, "http", "active", nullptr), 0);
  EXPECT_EQ(cfg.Saved(), "[settings]\nusername=Short\nasknet=no\nlocal=1\n\n[core]\npriority=96\n\n")
      << "deleted keys and sections without live keys are not written";

  // A deleted key comes back where it stood.
  EXPECT_EQ(v3ConfigSet(&cfg.store, "settings", "team", "1234567"), 0);
  EXPECT_EQ(v3ConfigSet(&cfg.store, "http", "active", "y"), 0);
  EXPECT_EQ(cfg.Get("settings", "team"), "1234567");
  EXPECT_EQ(cfg.Saved(),
            "[settings]\nusername=Short\nteam=1234567\nasknet=no\nlocal=1\n\n"
            "[http]\nactive=y\n\n[core]\npriority=96\n\n");

  // Deleting what does not exist changes nothing.
  EXPECT_EQ(v3ConfigSet(&cfg.store, "settings", "nosuchkey", nullptr), 0);
  EXPECT_EQ(v3ConfigSet(&cfg.store, "nosuchsection", "key", nullptr), 0);
  EXPECT_EQ(cfg.Get("settings", "nosuchkey"), "(none)");
  EXPECT_EQ(cfg.store.sectionCount, 3u);
}

TEST(Config, SetThroughAPrefixKeepsTheStoredNameAndNeighbours) {
  // "port" matches the stored key "portable"; the new value must fit after
  // the longer stored name or move, never run over the next line.
  Loaded cfg("[s]\nportable=1\nnext=2\n");
  ASSERT_EQ(cfg.rc, 0);
  EXPECT_EQ(v3ConfigSet(&cfg.store, "s", "port", "1234"), 0);
  EXPECT_EQ(cfg.Get("s", "next"), "2");
  EXPECT_EQ(cfg.Get("s", "portable"), "1234");
  EXPECT_EQ(v3ConfigSet(&cfg.store, "s", "port", "9"), 0);
  EXPECT_EQ(cfg.Saved(), "[s]\nportable=9\nnext=2\n\n");
}

TEST(Config, SectionsWithTheSameName) {
  Loaded cfg("[s]\na=1\n[t]\nx=0\n[s]\nb=2\na=3\n");
  ASSERT_EQ(cfg.rc, 0);
  ASSERT_EQ(cfg.store.sectionCount, 3u);
  EXPECT_EQ(cfg.Get("s", "a"), "1") << "the first section wins";
  EXPECT_EQ(cfg.Get("s", "b"), "2") << "later sections are searched too";
  // A set goes to the first matching section.
  EXPECT_EQ(v3ConfigSet(&cfg.store, "s", "b", "new"), 0);
  EXPECT_EQ(cfg.Get("s", "b"), "new");
  EXPECT_EQ(cfg.Saved(), "[s]\na=1\nb=new\n\n[t]\nx=0\n\n[s]\nb=2\na=3\n\n");
}

TEST(Config, ALineWithANulByteIsSkippedAndTheRestKept) {
  const std::string nul(1, '\0');
  const struct {
    const char* name;
    std::string text;
    std::string saved;
  } cases[] = {
      {"in a value", "[settings]\nusername=bo" + nul + "b\nteam=7\n[http]\nactive=no\n",
       "[settings]\nteam=7\n\n[http]\nactive=no\n\n"},
      {"in a key", "[settings]\nuser" + nul + "name=bob\nteam=7\n", "[settings]\nteam=7\n\n"},
      {"a line of NUL bytes", "[settings]\n" + std::string(4, '\0') + "\nteam=7\n[core]\npriority=96\n",
       "[settings]\nteam=7\n\n[core]\npriority=96\n\n"},
      // A damaged heading is like one without ']': its keys belong nowhere,
      // the sections after it stay.
      {"in a heading", "[settings]\nteam=7\n[ht" + nul + "tp]\nactive=no\n[core]\npriority=96\n",
       "[settings]\nteam=7\n\n[core]\npriority=96\n\n"},
      {"before the first heading", "#" + nul + "\n[settings]\nteam=7\n", "[settings]\nteam=7\n\n"},
      {"on the last line, without its line feed", "[settings]\nteam=7\nx=" + nul,
       "[settings]\nteam=7\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded cfg(c.text);
    ASSERT_EQ(cfg.rc, 0);
    EXPECT_EQ(cfg.Saved(), c.saved);
  }
  Loaded cfg("[settings]\nusername=bo" + nul + "b\nteam=7\n[http]\nactive=no\n");
  EXPECT_EQ(cfg.Get("settings", "username"), "(none)");
  EXPECT_EQ(cfg.Get("settings", "team"), "7");
  EXPECT_EQ(cfg.Get("http", "active"), "no");
}

TEST(Config, LoadResults) {
  vnxtest::TempDir dir;
  ConfigStore store{};

  const std::string noHeading = dir / "plain.txt";
  vnxtest::WriteFile(noHeading, "key=value\nother=1\n");
  EXPECT_EQ(v3ConfigLoad(&store, noHeading.c_str()), 0);
  EXPECT_EQ(store.sectionCount, 0u);

  const std::string empty = dir / "empty.cfg";
  vnxtest::WriteFile(empty, "");
  EXPECT_EQ(v3ConfigLoad(&store, empty.c_str()), -1);

  EXPECT_EQ(v3ConfigLoad(&store, (dir / "missing.cfg").c_str()), -2);
  EXPECT_EQ(v3ConfigLoad(nullptr, noHeading.c_str()), -1);

  // No file name: empties a store without sections, refuses one with some.
  EXPECT_EQ(v3ConfigLoad(&store, nullptr), 0);
  const std::string good = dir / "good.cfg";
  vnxtest::WriteFile(good, "[a]\nk=1\n");
  ASSERT_EQ(v3ConfigLoad(&store, good.c_str()), 0);
  EXPECT_EQ(v3ConfigLoad(&store, nullptr), -1);
  EXPECT_STREQ(v3ConfigGet(&store, "a", "k"), "1");

  // Loading again forgets what was there, including what was set.
  ASSERT_EQ(v3ConfigSet(&store, "b", "extra", "x"), 0);
  vnxtest::WriteFile(good, "[c]\nm=2\n");
  ASSERT_EQ(v3ConfigLoad(&store, good.c_str()), 0);
  EXPECT_EQ(v3ConfigGet(&store, "a", "k"), nullptr);
  EXPECT_EQ(v3ConfigGet(&store, "b", "extra"), nullptr);
  EXPECT_STREQ(v3ConfigGet(&store, "c", "m"), "2");

  // A file somebody holds an exclusive lock on is not read (flock locks
  // conflict between open descriptions, so one process shows it).
  const int fd = open(good.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  EXPECT_EQ(v3ConfigLoad(&store, good.c_str()), -5);
  close(fd);

  v3ConfigFree(&store);
  EXPECT_EQ(store.sectionCount, 0u);
  EXPECT_EQ(store.text, nullptr);
  // A freed store is usable again.
  ASSERT_EQ(v3ConfigLoad(&store, good.c_str()), 0);
  EXPECT_STREQ(v3ConfigGet(&store, "c", "m"), "2");
  v3ConfigFree(&store);
}

TEST(Config, RefusedArguments) {
  ConfigStore store{};
  EXPECT_EQ(v3ConfigSet(nullptr, "s", "k", "v"), -1);
  EXPECT_EQ(v3ConfigSet(&store, nullptr, "k", "v"), -1);
  EXPECT_EQ(v3ConfigSet(&store, "s", nullptr, "v"), -1);
  EXPECT_EQ(v3ConfigSet(&store, "", "k", "v"), -1);
  EXPECT_EQ(v3ConfigSet(&store, "s", "", "v"), -1);
  EXPECT_EQ(v3ConfigGet(nullptr, "s", "k"), nullptr);
  EXPECT_EQ(v3ConfigGet(&store, nullptr, "k"), nullptr);
  EXPECT_EQ(v3ConfigSave(nullptr, "x.cfg"), -1);
  EXPECT_EQ(v3ConfigSave(&store, nullptr), -1);
  EXPECT_EQ(store.sectionCount, 0u);
  v3ConfigFree(&store);
  v3ConfigFree(nullptr);
}

TEST(Config, SaveIsPrivateAndAtomic) {
  vnxtest::TempDir dir;
  const std::string path = dir / "client.cfg";
  const mode_t oldMask = umask(022);
  ConfigStore store{};
  ASSERT_EQ(v3ConfigSet(&store, "http", "proxy_passwd", "secret"), 0);
  ASSERT_EQ(v3ConfigSave(&store, path.c_str()), 0);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A reader that has the old file open keeps seeing all of the old content:
  // the new file is put in place whole, not rewritten over the old one.
  const int reader = open(path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(v3ConfigSet(&store, "http", "proxy_passwd", "another much longer secret"), 0);
  ASSERT_EQ(v3ConfigSave(&store, path.c_str()), 0);
  char old[128] = {};
  const ssize_t n = pread(reader, old, sizeof old - 1, 0);
  close(reader);
  EXPECT_EQ(std::string(old, n > 0 ? size_t(n) : 0), "[http]\nproxy_passwd=secret\n\n");
  EXPECT_EQ(vnxtest::ReadFile(path), "[http]\nproxy_passwd=another much longer secret\n\n");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "stays private when saved again";

  // A save whose write fails reports it and leaves the old file whole.
  static v3FileSystemTable failingWrites;
  failingWrites = *v3FileSystemCalls();
  failingWrites.write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  vnxtest::ScopedFileSystemCalls fileSeam(&failingWrites);
  ASSERT_EQ(v3ConfigSet(&store, "http", "proxy_passwd", "never written"), 0);
  const int failed = v3ConfigSave(&store, path.c_str());
  fileSeam.Restore();
  EXPECT_LT(failed, 0);
  EXPECT_EQ(vnxtest::ReadFile(path), "[http]\nproxy_passwd=another much longer secret\n\n");

  // No temporary files are left beside it.
  std::string listing;
  vnxtest::Shell("ls -A '" + dir.path() + "'", &listing);
  EXPECT_EQ(listing, "client.cfg\n");

  // A save into a missing directory fails and says so.
  EXPECT_LT(v3ConfigSave(&store, (dir / "nodir/client.cfg").c_str()), 0);
  umask(oldMask);
  v3ConfigFree(&store);
}

TEST(Config, SaveThroughALinkUpdatesItsTargetAndKeepsTheLink) {
  vnxtest::TempDir dir;
  const mode_t oldMask = umask(022);
  ASSERT_EQ(mkdir((dir / "managed").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "client").c_str(), 0700), 0);
  ConfigStore store{};
  ASSERT_EQ(v3ConfigSet(&store, "settings", "username", "alice"), 0);
  // Relative and absolute links, a chain of two, and one whose target the
  // save creates.
  const struct {
    const char* name;
    const char* target;  // of client/client.cfg; relative to client/ or absolute
    std::string file;    // the file that must receive the save
    bool existing;
  } cases[] = {
      {"relative", "../managed/a.cfg", dir / "managed/a.cfg", true},
      {"absolute", nullptr, dir / "managed/b.cfg", true},
      {"chain", "../managed/current", dir / "managed/c.cfg", true},
      {"dangling", "../managed/new.cfg", dir / "managed/new.cfg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = dir / "client/client.cfg";
    unlink(link.c_str());
    unlink((dir / "managed/current").c_str());
    if (c.existing) vnxtest::WriteFile(c.file, "[settings]\nusername=old\n");
    if (std::string(c.name) == "chain") {
      ASSERT_EQ(symlink("c.cfg", (dir / "managed/current").c_str()), 0);
    }
    ASSERT_EQ(symlink(c.target ? c.target : c.file.c_str(), link.c_str()), 0);

    ASSERT_EQ(v3ConfigSave(&store, link.c_str()), 0);
    struct stat st{};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
    EXPECT_EQ(vnxtest::ReadFile(c.file), "[settings]\nusername=alice\n\n");
    ASSERT_EQ(stat(c.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The temporary lived beside the target and is gone; nothing was left
    // in the link's directory either.
    std::string listing;
    vnxtest::Shell("ls -A '" + dir.path() + "/client'", &listing);
    EXPECT_EQ(listing, "client.cfg\n");
    std::string temporaries;
    vnxtest::Shell("ls -A '" + dir.path() + "/managed' | grep -c tmp", &temporaries);
    EXPECT_EQ(temporaries, "0\n");
  }
  umask(oldMask);
  v3ConfigFree(&store);
}

TEST(Config, OperationsFromSeveralThreads) {
  ConfigStore store{};
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&store, t] {
      const std::string section = "section" + std::to_string(t % 2);
      const std::string key = "key" + std::to_string(t);
      for (int i = 0; i < ROUNDS; ++i) {
        // Values grow and shrink so that keys move between storage blocks.
        const std::string value(size_t(i % 37), char('a' + t));
        v3ConfigSet(&store, section.c_str(), key.c_str(), value.c_str());
        v3ConfigGet(&store, section.c_str(), key.c_str());
      }
      const std::string last = "done" + std::to_string(t);
      v3ConfigSet(&store, section.c_str(), key.c_str(), last.c_str());
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(store.sectionCount, 2u);
  for (int t = 0; t < THREADS; ++t) {
    const std::string section = "section" + std::to_string(t % 2);
    const std::string key = "key" + std::to_string(t);
    const char* v = v3ConfigGet(&store, section.c_str(), key.c_str());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v), "done" + std::to_string(t));
  }
  v3ConfigFree(&store);
}

}  // namespace
