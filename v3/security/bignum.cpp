// Big-number arithmetic on 32-bit words for the public-key code. Results
// are built in temporaries and copied into the result record at the end, so
// a result may alias an operand and a failure leaves the result unchanged.
// A record's words from its length up to its capacity are kept zero.
#include "v3/security/bignum.h"

#include <bit>
#include <cstring>

#include "v3/memory.h"

namespace {

// Words in use without zero words at the top (a one-word zero counts as 0).
int32_t Used(const BigNum* n) {
  if (n == nullptr || n->digits == nullptr) return 0;
  int32_t len = n->length;
  if (len > n->capacity) len = n->capacity;
  while (len > 0 && n->digits[len - 1] == 0) --len;
  return len;
}

uint32_t BitLength(const uint32_t* words, int32_t used) {
  if (used == 0) return 0;
  return 32 * uint32_t(used - 1) + uint32_t(32 - std::countl_zero(words[used - 1]));
}

// Makes room for at least words words; new words are zero.
int Grow(BigNum* n, int32_t words) {
  if (words <= n->capacity) return 0;
  if (words > BIGNUM_MAX_WORDS) return -1;
  void* grown = v3MemRealloc(n->digits, uint64_t(words) * 4, MEM_NORMAL);
  if (grown == nullptr) return -1;
  n->digits = static_cast<uint32_t*>(grown);
  std::memset(n->digits + n->capacity, 0, size_t(words - n->capacity) * 4);
  n->capacity = words;
  return 0;
}

// n := the given words (normalised), with the given sign.
int Assign(BigNum* n, const uint32_t* words, int32_t len, bool negative) {
  while (len > 0 && words[len - 1] == 0) --len;
  if (Grow(n, len) != 0) return -1;
  if (len > 0) std::memmove(n->digits, words, size_t(len) * 4);
  if (n->capacity > len) std::memset(n->digits + len, 0, size_t(n->capacity - len) * 4);
  n->length = len;
  n->negative = len > 0 && negative ? 1 : 0;
  return 0;
}

// A temporary word array from the memory layer, zero-filled.
struct Words {
  uint32_t* w = nullptr;
  int32_t size = 0;
  explicit Words(int32_t words) {
    if (words > 0 && words <= BIGNUM_MAX_WORDS) {
      w = static_cast<uint32_t*>(v3MemAlloc(uint64_t(words) * 4, MEM_NORMAL));
      if (w != nullptr) size = words;
    }
  }
  ~Words() { v3MemFree(w); }
  Words(const Words&) = delete;
  Words& operator=(const Words&) = delete;
  bool ok() const { return w != nullptr; }
};

// Compares magnitudes of two normalised word arrays.
int CompareWords(const uint32_t* a, int32_t la, const uint32_t* b, int32_t lb) {
  if (la != lb) return la < lb ? -1 : 1;
  for (int32_t i = la - 1; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// r[0 .. la+lb) := a * b (r zeroed by the caller, not aliasing a or b).
void MultiplyWords(uint32_t* r, const uint32_t* a, int32_t la, const uint32_t* b, int32_t lb) {
  for (int32_t i = 0; i < la; ++i) {
    uint64_t carry = 0;
    uint64_t ai = a[i];
    for (int32_t j = 0; j < lb; ++j) {
      uint64_t t = ai * b[j] + r[i + j] + carry;
      r[i + j] = uint32_t(t);
      carry = t >> 32;
    }
    r[i + lb] = uint32_t(carry);
  }
}

// Binary long division of a (la words) by b (lb words, non-zero): rem gets
// the remainder in la words, quot (when given) the quotient in la words.
// The divisor shifted into place lives in shifted (la words). All arrays
// are zeroed by the caller except rem, which is overwritten and may be a.
void DivideWords(uint32_t* quot, uint32_t* rem, uint32_t* shifted, const uint32_t* a, int32_t la,
                 const uint32_t* b, int32_t lb) {
  if (rem != a) std::memcpy(rem, a, size_t(la) * 4);
  uint32_t shift = BitLength(a, la) - BitLength(b, lb);
  // shifted := b << shift; its bit length equals that of a.
  uint32_t wordShift = shift / 32, bitShift = shift % 32;
  for (int32_t i = 0; i < lb; ++i) {
    uint64_t v = uint64_t(b[i]) << bitShift;
    shifted[i + wordShift] |= uint32_t(v);
    if (i + int32_t(wordShift) + 1 < la) shifted[i + wordShift + 1] |= uint32_t(v >> 32);
  }
  int32_t top = la - 1;  // highest non-zero word of shifted
  while (top > 0 && shifted[top] == 0) --top;
  for (int64_t i = shift; i >= 0; --i) {
    // shifted = b << i has no bits below i, and rem < 2 * shifted, so the
    // comparison and the subtraction only need the words from i / 32 up
    // to one above the top of shifted.
    int32_t low = int32_t(i / 32);
    int32_t high = top + 1 < la ? top + 1 : top;
    bool geq = true;
    for (int32_t k = high; k >= low; --k) {
      if (rem[k] != shifted[k]) {
        geq = rem[k] > shifted[k];
        break;
      }
    }
    if (geq) {
      if (quot != nullptr) quot[i / 32] |= uint32_t(1) << (i % 32);
      uint64_t borrow = 0;
      for (int32_t k = low; k <= high; ++k) {
        uint64_t t = uint64_t(rem[k]) - shifted[k] - borrow;
        rem[k] = uint32_t(t);
        borrow = (t >> 32) & 1;
      }
    }
    if (i == 0) break;
    // shifted >>= 1; words below (i - 1) / 32 are zero and stay zero.
    int32_t from = int32_t((i - 1) / 32);
    for (int32_t k = from; k < top; ++k) shifted[k] = (shifted[k] >> 1) | (shifted[k + 1] << 31);
    shifted[top] >>= 1;
    if (top > 0 && shifted[top] == 0) --top;
  }
}

}  // namespace

int v3BigNumInit(BigNum* n) {
  if (n == nullptr) return -1;
  std::memset(n, 0, sizeof *n);
  return 0;
}

void v3BigNumRelease(BigNum* n) {
  if (n == nullptr) return;
  v3MemFree(n->digits);
  std::memset(n, 0, sizeof *n);
}

int v3BigNumCopy(BigNum* dst, const BigNum* src) {
  if (dst == nullptr || src == nullptr) return -1;
  if (dst == src) return 0;
  return Assign(dst, src->digits, Used(src), src->negative != 0);
}

int v3BigNumSetSmall(BigNum* n, int32_t v) {
  if (n == nullptr) return -1;
  if (Grow(n, 1) != 0) return -1;
  std::memset(n->digits, 0, size_t(n->capacity) * 4);
  n->digits[0] = v < 0 ? 0u - uint32_t(v) : uint32_t(v);
  n->length = 1;
  n->negative = v < 0 ? 1 : 0;
  return 0;
}

bool v3BigNumIsZero(const BigNum* n) { return Used(n) == 0; }

int v3BigNumBitLength(uint32_t* out, const BigNum* n) {
  if (out == nullptr || n == nullptr) return -1;
  *out = n->digits == nullptr ? 0 : BitLength(n->digits, Used(n));
  return 0;
}

int v3BigNumCompare(const BigNum* a, const BigNum* b) {
  int32_t la = Used(a), lb = Used(b);
  bool na = la > 0 && a->negative, nb = lb > 0 && b->negative;
  if (na != nb) return na ? -1 : 1;
  int c = CompareWords(la ? a->digits : nullptr, la, lb ? b->digits : nullptr, lb);
  return na ? -c : c;
}

int v3BigNumFromBytes(BigNum* n, const uint8_t* bytes, uint32_t bits) {
  if (n == nullptr || (bytes == nullptr && bits > 0)) return -1;
  if (bits % 8 != 0 || bits >= 2147483585u) return -1;
  uint32_t count = bits / 8;
  int32_t words = int32_t((count + 3) / 4);
  Words w(words);
  if (words > 0 && !w.ok()) return -1;
  // The last byte is the least significant.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t pos = count - 1 - i;  // byte index from the least significant end
    w.w[pos / 4] |= uint32_t(bytes[i]) << (8 * (pos % 4));
  }
  return Assign(n, w.w, words, false);
}

int v3BigNumToBytes(uint8_t* out, const BigNum* n, uint32_t limitBits, uint32_t bits) {
  if (out == nullptr || n == nullptr || limitBits % 8 != 0 || bits % 8 != 0) return -1;
  int32_t used = Used(n);
  uint32_t length = used ? BitLength(n->digits, used) : 0;
  if (length > limitBits) return -1;
  uint32_t count = bits / 8;
  uint32_t significant = (length + 7) / 8;
  if (significant > count) return -1;
  std::memset(out, 0, count - significant);
  for (uint32_t i = 0; i < significant; ++i) {
    uint32_t pos = significant - 1 - i;
    out[count - significant + i] = uint8_t(n->digits[pos / 4] >> (8 * (pos % 4)));
  }
  return 0;
}

int v3BigNumMultiply(BigNum* r, const BigNum* a, const BigNum* b) {
  if (r == nullptr || a == nullptr || b == nullptr) return -1;
  int32_t la = Used(a), lb = Used(b);
  if (la == 0 || lb == 0) return Assign(r, nullptr, 0, false);
  if (int64_t(la) + lb > BIGNUM_MAX_WORDS) return -1;
  Words t(la + lb);
  if (!t.ok()) return -1;
  MultiplyWords(t.w, a->digits, la, b->digits, lb);
  return Assign(r, t.w, la + lb, (a->negative != 0) != (b->negative != 0));
}

int v3BigNumDivide(BigNum* q, BigNum* r, const BigNum* a, const BigNum* b) {
  if ((q == nullptr && r == nullptr) || a == nullptr || b == nullptr) return -1;
  if (q != nullptr && q == r) return -1;
  int32_t la = Used(a), lb = Used(b);
  if (la == 0 || lb == 0) {
    if (q != nullptr && Assign(q, nullptr, 0, false) != 0) return -1;
    if (r != nullptr && Assign(r, nullptr, 0, false) != 0) return -1;
    return 0;
  }
  if (CompareWords(a->digits, la, b->digits, lb) < 0) {
    // Copy the remainder first: q may alias a.
    if (r != nullptr && Assign(r, a->digits, la, false) != 0) return -1;
    if (q != nullptr && Assign(q, nullptr, 0, false) != 0) return -1;
    return 0;
  }
  Words quot(la), rem(la), shifted(la);
  if (!quot.ok() || !rem.ok() || !shifted.ok()) return -1;
  DivideWords(quot.w, rem.w, shifted.w, a->digits, la, b->digits, lb);
  // Grow both results before writing either, so that a failure leaves both
  // unchanged.
  if (q != nullptr && Grow(q, la) != 0) return -1;
  if (r != nullptr && Grow(r, lb) != 0) return -1;
  if (q != nullptr) Assign(q, quot.w, la, false);
  if (r != nullptr) Assign(r, rem.w, la, false);
  return 0;
}

int v3BigNumModulo(BigNum* r, const BigNum* a, const BigNum* m) {
  if (r == nullptr) return -1;
  return v3BigNumDivide(nullptr, r, a, m);
}

int v3BigNumPowerModulo(BigNum* r, const BigNum* base, const BigNum* e, const BigNum* m) {
  if (r == nullptr || base == nullptr || e == nullptr || m == nullptr) return -1;
  int32_t lbase = Used(base), le = Used(e), lm = Used(m);
  if (lbase == 0 || lm == 0) return Assign(r, nullptr, 0, false);
  if (lm == 1 && m->digits[0] == 1) return Assign(r, nullptr, 0, false);
  uint32_t one = 1;
  if (le == 0) return Assign(r, &one, 1, false);

  // result and x stay below m after their first reduction; a product of two
  // of them needs at most 2 * lm words, while x starts as the unreduced
  // base, so the product area covers the larger of the two.
  int32_t xWords = lbase > lm ? lbase : lm;
  int64_t productWords = int64_t(xWords) * 2;
  if (productWords > BIGNUM_MAX_WORDS) return -1;
  int32_t pw = int32_t(productWords);
  Words result(xWords), x(xWords), product(pw), shifted(pw);
  if (!result.ok() || !x.ok() || !product.ok() || !shifted.ok()) return -1;
  int32_t lresult = 1, lx = lbase;
  result.w[0] = 1;
  std::memcpy(x.w, base->digits, size_t(lbase) * 4);

  // dst := (p * q) mod m, with dst of xWords words.
  auto mulmod = [&](uint32_t* dst, int32_t* ldst, const uint32_t* p, int32_t lp, const uint32_t* q,
                    int32_t lq) {
    std::memset(product.w, 0, size_t(pw) * 4);
    MultiplyWords(product.w, p, lp, q, lq);
    int32_t lprod = lp + lq;
    while (lprod > 0 && product.w[lprod - 1] == 0) --lprod;
    std::memset(dst, 0, size_t(xWords) * 4);
    if (lprod == 0) {
      *ldst = 0;
      return;
    }
    if (CompareWords(product.w, lprod, m->digits, lm) < 0) {
      std::memcpy(dst, product.w, size_t(lprod) * 4);
      *ldst = lprod;
      return;
    }
    std::memset(shifted.w, 0, size_t(lprod) * 4);
    // The remainder replaces the product in place; it is below m.
    DivideWords(nullptr, product.w, shifted.w, product.w, lprod, m->digits, lm);
    int32_t lrem = lm;
    while (lrem > 0 && product.w[lrem - 1] == 0) --lrem;
    std::memcpy(dst, product.w, size_t(lrem) * 4);
    *ldst = lrem;
  };

  uint32_t bits = BitLength(e->digits, le);
  for (uint32_t i = 0; i < bits; ++i) {
    if ((e->digits[i / 32] >> (i % 32)) & 1) {
      mulmod(result.w, &lresult, result.w, lresult, x.w, lx);
    }
    if (i + 1 < bits) mulmod(x.w, &lx, x.w, lx, x.w, lx);
  }
  return Assign(r, result.w, lresult, false);
}
