// Support for the tests of the kit's project database and of the server
// parts that write to it: counting rows, adding small units to an open
// project, and a results upload of the sample core's form for a unit.
// Header-only; the tests that use it link the kit's database library.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/store/projectdb.h"
#include "tools/workunit.h"

namespace kittest {

// The first column of the last row `sql` gives, as a number; -1 when the
// query fails.
inline int64_t Count(kit::ProjectDb* p, const std::string& sql) {
  int64_t n = -1;
  kit::Query(p, sql, {}, [&](const kit::Row& r) { n = r[0] ? strtoll(r[0]->c_str(), nullptr, 10) : 0; });
  return n;
}

// Adds `n` small units (core 1, deadline one hour) named "unit-<id>" to an
// open project.
inline void AddUnits(kit::ProjectDb* p, int n) {
  const int64_t first = Count(p, "SELECT COALESCE(MAX(id), 0) + 1 FROM units");
  for (int i = 0; i < n; i++) {
    const int64_t id = first + i;
    const std::string name = "unit-" + std::to_string(id);
    ASSERT_EQ(kit::Query(p, "INSERT INTO units(id, name, core, deadline_seconds, payload, created) "
                            "VALUES(?, ?, ?, ?, ?, ?)",
                         {kit::Value::Of(id), kit::Value::OfText(name), kit::Value::Of(1), kit::Value::Of(3600),
                          kit::Value::OfBlob(kit::EncodeWorkUnit(kit::MakeWorkUnit(name, 4, 10, 1, uint64_t(id)))),
                          kit::Value::Of(kit::UnixNow())}),
              0);
  }
}

// A results upload for `unit` from the client (user + machine), `pad`
// bytes longer than the smallest.
inline kit::Upload ResultFor(const std::string& unit, uint64_t user, uint32_t machine, size_t pad = 0) {
  kit::Upload u{};
  u.clientKey = user + machine;
  u.machine = machine;
  u.core = 1;
  u.data = kit::SealResult("Vornex sample core result\nunit " + unit +
                           "\nbodies 4\nsteps 10\nenergy_initial -1\nenergy_final -1\nenergy_drift 0\n"
                           "momentum_drift 0\n" + (pad > 0 ? "pad " + std::string(pad, 'p') + "\n" : ""));
  u.declaredSize = uint32_t(u.data.size());
  u.userName = "tester";
  u.port = 8080;
  return u;
}

}  // namespace kittest
