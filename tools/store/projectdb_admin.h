// The project database's side of the administration commands: the reads
// and writes of add-units and report, in SQL both stores speak, written
// with the stores' named states and kinds. The commands format; this
// module only fetches and stores.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/store/projectdb.h"

namespace kit {

// The numbers of the published cores, in *cores. 0, or -1 with a message
// on stderr.
int PublishedCores(ProjectDb* p, std::vector<uint32_t>* cores);

// A unit as add-units makes it.
struct NewUnit {
  std::string name;
  uint32_t core = 0;
  int64_t deadlineSeconds = 0;
  std::string payload;
};

// Adds `count` units in one transaction, numbered on from the highest unit
// ID: make(id, unit) builds each (0, or non-zero to give up). All or none
// are added. Returns 0, or -1 with a message on stderr.
int AddUnits(ProjectDb* p, long count, const std::function<int(int64_t id, NewUnit* unit)>& make);

// What `report` shows, as read.
struct ReportData {
  int64_t units = 0, waiting = 0, out = 0, returned = 0, handouts = 0;
  struct Deadline {
    int64_t seconds, count;  // seconds 0: none given
  };
  std::vector<Deadline> deadlines;
  bool anyOut = false;
  int64_t nextReissue = 0;  // the earliest deadline of a unit out with a client (seconds since 1970)
  struct User {
    uint64_t id = 0;
    std::string name, team;  // as the client sent them (not yet made printable)
    int64_t created = 0;
    int64_t issued = 0, returned = 0, accepted = 0;
  };
  int64_t userCount = 0;
  std::vector<User> users;  // the first ones, oldest first
  struct Result {
    std::string unit, user;
    int64_t size = 0, received = 0, afterHandout = 0;
    double energyInitial = 0, energyFinal = 0, drift = 0;
  };
  int64_t resultCount = 0;
  std::vector<Result> results;  // the first ones, oldest first
  double meanDrift = 0, largestDrift = 0;
  struct Replies {
    uint32_t kind, code;
    int64_t count;
  };
  std::vector<Replies> replies;  // by kind, then code
};

// Reads the report's facts, at most maxUsers users and maxResults results
// (their totals in userCount and resultCount). Returns 0, or -1 with a
// message on stderr.
int ReadReport(ProjectDb* p, size_t maxUsers, size_t maxResults, ReportData* out);

}  // namespace kit
