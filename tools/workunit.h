// The sample project's work unit and result formats, shared by the
// reference server (which makes units and checks results) and the sample
// core (which computes them).
//
// A work unit payload is an N-body problem, little-endian throughout:
//   0  char[8]  magic "VNXNBDY1"
//   8  u32      bodies (1..WU_MAX_BODIES)
//   12 u32      steps of the integration (1..WU_MAX_STEPS)
//   16 u32      frames: progress reports over the run (1..steps)
//   20 u32      reserved, 0
//   24 f64      time step
//   32 f64      softening length
//   40 char[64] unit name, NUL-terminated
//   104         bodies x 7 f64: mass, x, y, z, vx, vy, vz
// The payload's size is therefore 104 + 56 x bodies.
//
// The result is text, one "key value" per line, the last line
// "check XXXXXXXX" holding the CRC-32 of every byte before it, so that the
// server can tell a damaged upload from a computed one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kit {

constexpr char WU_MAGIC[9] = "VNXNBDY1";
constexpr size_t WU_HEADER_SIZE = 104;
constexpr size_t WU_BODY_SIZE = 56;
constexpr size_t WU_NAME_SIZE = 64;
constexpr uint32_t WU_MAX_BODIES = 4096;
constexpr uint32_t WU_MAX_STEPS = 10000000;
static_assert(40 + WU_NAME_SIZE == WU_HEADER_SIZE);

struct Body {
  double m, x, y, z, vx, vy, vz;
};

struct WorkUnit {
  uint32_t steps;
  uint32_t frames;
  double dt;
  double softening;
  std::string name;  // at most 63 characters
  std::vector<Body> bodies;
};

// Encodes a unit as its payload bytes.
std::string EncodeWorkUnit(const WorkUnit& unit);

// Decodes a payload. Returns 0; -1 when the bytes are not a unit at all
// (wrong magic, wrong size for its body count); -2 when it is a unit with
// values that cannot be computed (counts out of range, non-finite numbers).
int DecodeWorkUnit(const std::string& bytes, WorkUnit* unit);

// A unit of `bodies` bodies in a cold cluster, reproducible from seed.
WorkUnit MakeWorkUnit(const std::string& name, uint32_t bodies, uint32_t steps, uint32_t frames, uint64_t seed);

// Total energy (kinetic + softened potential, G = 1) and the length of the
// total momentum vector.
double TotalEnergy(const std::vector<Body>& bodies, double softening);
double TotalMomentum(const std::vector<Body>& bodies);

// One velocity-Verlet (kick-drift-kick) step; acc holds the accelerations
// of the current positions and is updated to those of the new ones.
void ComputeAccelerations(const std::vector<Body>& bodies, double softening, std::vector<double>* acc);
void VerletStep(std::vector<Body>* bodies, double dt, double softening, std::vector<double>* acc);

// CRC-32 (IEEE 802.3, reflected 0xEDB88320).
uint32_t Crc32(const void* data, size_t size);

// Appends the "check" line to a result text.
std::string SealResult(const std::string& text);

// What the server reads from a result.
struct ResultSummary {
  std::string unitName;
  uint32_t bodies;
  uint32_t steps;
  double energyInitial;
  double energyFinal;
  double energyDrift;    // |E1 - E0| / |E0|
  double momentumDrift;  // change of the total momentum's length
};

// Parses a result. Returns 0; -1 when its check line is missing or does not
// match the bytes (a damaged upload); -2 when it is intact but lacks a field.
int ParseResult(const std::string& text, ResultSummary* summary);

}  // namespace kit
