// Work units and results of the sample project (see workunit.h).
#include "tools/workunit.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

namespace kit {

namespace {

// Converts work units to and from a fixed little-endian layout, generates them from a seed,
// advances their bodies under softened gravity, and seals and parses text results. EncodeWorkUnit
// and DecodeWorkUnit must agree on every offset and on the order of the body fields. VerletStep
// relies on accelerations left by an earlier ComputeAccelerations call, so that function has to
// run once before the first step. SealResult and ParseResult are tied together by Crc32 over the
// text before the check line.
void PutLE(std::string& s, size_t offset, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; i++) s[offset + i] = char(v >> (8 * i));
}

// Starts at the highest byte and shifts down: bytes 01 02 give 0x02, then 0x0201. The uint8_t cast
// stops a negative char from setting the upper bits.
uint64_t GetLE(const std::string& s, size_t offset, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = v << 8 | uint8_t(s[offset + i]);
  return v;
}

// Stores the double's bit pattern, so a value survives encoding and decoding exactly; memcpy
// avoids an aliasing violation.
void PutDouble(std::string& s, size_t offset, double d) {
  uint64_t bits;
  memcpy(&bits, &d, 8);
  PutLE(s, offset, bits, 8);
}

double GetDouble(const std::string& s, size_t offset) {
  uint64_t bits = GetLE(s, offset, 8);
  double d;
  memcpy(&d, &bits, 8);
  return d;
}

// splitmix64: a small reproducible generator for the initial conditions.
uint64_t Next(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result is
// at least 0 and strictly below 1.
double Uniform(uint64_t* state) { return double(Next(state) >> 11) / 9007199254740992.0; }

}  // namespace

std::string EncodeWorkUnit(const WorkUnit& unit) {
  // The buffer starts zeroed, so bytes 20 to 23, which are not written below, stay zero;
  // DecodeWorkUnit rejects a unit where they are not.
  std::string out(WU_HEADER_SIZE + WU_BODY_SIZE * unit.bodies.size(), '\0');
  memcpy(out.data(), WU_MAGIC, 8);
  PutLE(out, 8, unit.bodies.size(), 4);
  PutLE(out, 12, unit.steps, 4);
  PutLE(out, 16, unit.frames, 4);
  PutDouble(out, 24, unit.dt);
  PutDouble(out, 32, unit.softening);
  // Copies at most one byte less than the field, so a NUL always follows the name; longer names
  // are cut.
  memcpy(out.data() + 40, unit.name.data(), std::min(unit.name.size(), WU_NAME_SIZE - 1));
  size_t at = WU_HEADER_SIZE;
  for (const Body& b : unit.bodies) {
    for (double v : {b.m, b.x, b.y, b.z, b.vx, b.vy, b.vz}) {
      PutDouble(out, at, v);
      at += 8;
    }
  }
  return out;
}

// Returns 0, -1 when the bytes are not a work unit of consistent size, or -2 when a value is out
// of range. After -2 the unit may be partly filled and must not be used.
int DecodeWorkUnit(const std::string& bytes, WorkUnit* unit) {
  if (bytes.size() < WU_HEADER_SIZE || memcmp(bytes.data(), WU_MAGIC, 8) != 0) return -1;
  uint64_t count = GetLE(bytes, 8, 4);
  // The size must match the stated count exactly, so the body loop cannot read past the end and
  // trailing bytes are refused.
  if (bytes.size() != WU_HEADER_SIZE + WU_BODY_SIZE * count) return -1;
  unit->steps = uint32_t(GetLE(bytes, 12, 4));
  unit->frames = uint32_t(GetLE(bytes, 16, 4));
  unit->dt = GetDouble(bytes, 24);
  unit->softening = GetDouble(bytes, 32);
  const char* name = bytes.data() + 40;
  unit->name.assign(name, strnlen(name, WU_NAME_SIZE - 1));
  if (count < 1 || count > WU_MAX_BODIES || unit->steps < 1 || unit->steps > WU_MAX_STEPS || unit->frames < 1 ||
      unit->frames > unit->steps || GetLE(bytes, 20, 4) != 0)
    return -2;
  // A positive softening keeps the distance term in the force above zero even when two bodies
  // coincide. Infinities and NaN are refused because they would spread to all bodies.
  if (!std::isfinite(unit->dt) || unit->dt <= 0 || !std::isfinite(unit->softening) || unit->softening <= 0) return -2;
  unit->bodies.resize(count);
  size_t at = WU_HEADER_SIZE;
  for (Body& b : unit->bodies) {
    for (double* v : {&b.m, &b.x, &b.y, &b.z, &b.vx, &b.vy, &b.vz}) {
      *v = GetDouble(bytes, at);
      at += 8;
      if (!std::isfinite(*v)) return -2;
    }
    if (b.m <= 0) return -2;
  }
  return 0;
}

// The same arguments give the same unit, since all randomness comes from seed. The limits that
// DecodeWorkUnit enforces are not checked here.
WorkUnit MakeWorkUnit(const std::string& name, uint32_t bodies, uint32_t steps, uint32_t frames, uint64_t seed) {
  WorkUnit unit;
  unit.name = name.substr(0, WU_NAME_SIZE - 1);
  unit.steps = steps;
  unit.frames = frames;
  unit.dt = 1e-3;
  unit.softening = 0.05;
  uint64_t state = seed;
  unit.bodies.resize(bodies);
  for (Body& b : unit.bodies) {
    // Uniform in the unit ball, small random velocities, equal masses.
    double x, y, z;
    // Draws points in the cube from -1 to 1 until one falls inside the ball; about 52 percent do,
    // so few rounds are needed.
    do {
      x = 2 * Uniform(&state) - 1;
      y = 2 * Uniform(&state) - 1;
      z = 2 * Uniform(&state) - 1;
    } while (x * x + y * y + z * z > 1);
    // Masses add up to 1, and each velocity component lies between -0.1 and 0.1. Braced
    // initialisers are evaluated left to right, which keeps the order of random draws fixed.
    b = Body{1.0 / bodies, x, y, z, 0.2 * (Uniform(&state) - 0.5), 0.2 * (Uniform(&state) - 0.5),
             0.2 * (Uniform(&state) - 0.5)};
  }
  return unit;
}

// Each pair is counted once because j starts after i. The softening matches the one in
// ComputeAccelerations, so the sum is the quantity that the integration should nearly conserve.
double TotalEnergy(const std::vector<Body>& bodies, double softening) {
  double kinetic = 0, potential = 0, eps2 = softening * softening;
  for (size_t i = 0; i < bodies.size(); i++) {
    const Body& a = bodies[i];
    kinetic += 0.5 * a.m * (a.vx * a.vx + a.vy * a.vy + a.vz * a.vz);
    for (size_t j = i + 1; j < bodies.size(); j++) {
      const Body& b = bodies[j];
      double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
      potential -= a.m * b.m / std::sqrt(dx * dx + dy * dy + dz * dz + eps2);
    }
  }
  return kinetic + potential;
}

// Returns the length of the summed momentum vector, so opposite motions cancel before the root is
// taken.
double TotalMomentum(const std::vector<Body>& bodies) {
  double px = 0, py = 0, pz = 0;
  for (const Body& b : bodies) {
    px += b.m * b.vx;
    py += b.m * b.vy;
    pz += b.m * b.vz;
  }
  return std::sqrt(px * px + py * py + pz * pz);
}

// Fills acc with x, y, z for each body, body i starting at 3 * i. Each pair is visited once and
// applied to both bodies with opposite signs, which halves the work and keeps total momentum
// constant up to rounding.
void ComputeAccelerations(const std::vector<Body>& bodies, double softening, std::vector<double>* acc) {
  const size_t n = bodies.size();
  const double eps2 = softening * softening;
  acc->assign(3 * n, 0.0);
  double* a = acc->data();
  for (size_t i = 0; i < n; i++) {
    for (size_t j = i + 1; j < n; j++) {
      double dx = bodies[j].x - bodies[i].x, dy = bodies[j].y - bodies[i].y, dz = bodies[j].z - bodies[i].z;
      double r2 = dx * dx + dy * dy + dz * dz + eps2;
      // One over the cubed softened distance: multiplying by dx, which is not normalised, leaves
      // an inverse-square pull. With r2 = 4 this is 1 / (4 * 2) = 0.125.
      double inv = 1.0 / (r2 * std::sqrt(r2));
      // Each body's acceleration depends on the other body's mass; its own cancels out.
      double fi = bodies[j].m * inv, fj = bodies[i].m * inv;
      a[3 * i] += fi * dx;
      a[3 * i + 1] += fi * dy;
      a[3 * i + 2] += fi * dz;
      a[3 * j] -= fj * dx;
      a[3 * j + 1] -= fj * dy;
      a[3 * j + 2] -= fj * dz;
    }
  }
}

// Half kick, drift, half kick. On entry acc must hold the accelerations for the current positions;
// on return it holds those for the new ones, so consecutive steps need one force evaluation each.
void VerletStep(std::vector<Body>* bodies, double dt, double softening, std::vector<double>* acc) {
  std::vector<Body>& b = *bodies;
  const double half = 0.5 * dt;
  for (size_t i = 0; i < b.size(); i++) {
    b[i].vx += half * (*acc)[3 * i];
    b[i].vy += half * (*acc)[3 * i + 1];
    b[i].vz += half * (*acc)[3 * i + 2];
    // The drift uses the velocity already advanced by half a step; moving positions first would
    // break the scheme.
    b[i].x += dt * b[i].vx;
    b[i].y += dt * b[i].vy;
    b[i].z += dt * b[i].vz;
  }
  ComputeAccelerations(b, softening, acc);
  for (size_t i = 0; i < b.size(); i++) {
    b[i].vx += half * (*acc)[3 * i];
    b[i].vy += half * (*acc)[3 * i + 1];
    b[i].vz += half * (*acc)[3 * i + 2];
  }
}

// The common reflected CRC-32, one table lookup per byte. The table is built on the first call,
// and C++ makes that initialisation thread-safe. Empty input gives 0.
uint32_t Crc32(const void* data, size_t size) {
  static const auto table = [] {
    struct T {
      uint32_t v[256];
    } t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t.v[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; i++) crc = (crc >> 8) ^ table.v[(crc ^ p[i]) & 0xFF];
  return ~crc;
}

// Appends "check ", eight hex digits and a newline. The text should end in a newline, because
// ParseResult accepts the check line only at the start of a line.
std::string SealResult(const std::string& text) {
  char line[32];
  snprintf(line, sizeof line, "check %08x\n", Crc32(text.data(), text.size()));
  return text + line;
}

// Returns 0, -1 when the check line is missing, malformed or does not match, or -2 when the seal
// holds but a field is absent. *s is left untouched on -1.
int ParseResult(const std::string& text, ResultSummary* s) {
  // Takes the last occurrence, so an earlier line containing the same word does not hide the real
  // seal.
  size_t at = text.rfind("check ");
  if (at == std::string::npos || (at != 0 && text[at - 1] != '\n')) return -1;
  char* end = nullptr;
  unsigned long crc = strtoul(text.c_str() + at + 6, &end, 16);
  // "check " is 6 characters and the number 8, so parsing must stop exactly at offset 14, at a
  // newline or the end of the text.
  if (end != text.c_str() + at + 14 || (*end != '\n' && *end != '\0') || crc != Crc32(text.data(), at)) return -1;
  *s = ResultSummary{};
  int seen = 0;
  size_t pos = 0;
  while (pos < at) {
    // A newline is always found, because the character just before the check line was verified to
    // be one.
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // Splits at the first space only, so a unit name may itself contain spaces. Lines without a
    // space and unknown keys are ignored.
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    std::string key = line.substr(0, sp), value = line.substr(sp + 1);
    if (key == "unit") s->unitName = value, seen |= 1;
    else if (key == "bodies") s->bodies = uint32_t(strtoul(value.c_str(), nullptr, 10)), seen |= 2;
    else if (key == "steps") s->steps = uint32_t(strtoul(value.c_str(), nullptr, 10)), seen |= 4;
    else if (key == "energy_initial") s->energyInitial = strtod(value.c_str(), nullptr), seen |= 8;
    else if (key == "energy_final") s->energyFinal = strtod(value.c_str(), nullptr), seen |= 16;
    else if (key == "energy_drift") s->energyDrift = strtod(value.c_str(), nullptr), seen |= 32;
    else if (key == "momentum_drift") s->momentumDrift = strtod(value.c_str(), nullptr), seen |= 64;
  }
  // Each of the seven fields sets its own bit, and 1 + 2 + 4 + 8 + 16 + 32 + 64 = 127 means that
  // all were seen. A repeated field is harmless to the mask, and its last value wins.
  return seen == 127 ? 0 : -2;
}

}  // namespace kit
