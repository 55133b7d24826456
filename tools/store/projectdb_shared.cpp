// What both stores of the project database share (see projectdb_store.h):
// the clock, user IDs, the judgement of an upload from its bytes, and the
// masking of secrets in the database library's messages.
#include <openssl/rand.h>

#include <cctype>
#include <ctime>
#include <string>
#include <vector>

#include "tools/store/projectdb_store.h"
#include "tools/workunit.h"

namespace kit {

int64_t UnixNow() { return int64_t(time(nullptr)); }

int RandomUserId(uint64_t* id) {
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(id), sizeof *id) != 1) return -1;
    *id &= 0x7FFFFFFFFFFFFFFFULL;
  } while (*id == 0);
  return 0;
}

void JudgeUpload(Upload* u) {
  u->code = 0;
  u->summary = ResultSummary{};
  if (u->declaredSize == 0 || u->data.empty()) {
    u->code = REPLY_SIZE_ZERO;
  } else if (u->data.size() < u->declaredSize) {
    u->code = REPLY_INCOMPLETE;
  } else {
    int rc = ParseResult(u->data.substr(0, u->declaredSize), &u->summary);
    if (rc == -1) u->code = REPLY_BAD_DIGEST;
    else if (rc != 0) u->code = REPLY_UNIT_PROBLEM;
  }
  u->judged = true;
}

Share ClientOnly(int perClient) {
  Share s;
  s.perClient = perClient;
  s.perUser = 0;
  s.perAddress = 0;
  return s;
}

const Upload& Judged(const Upload& upload, Upload* scratch) {
  if (upload.judged) return upload;
  *scratch = upload;
  JudgeUpload(scratch);
  return *scratch;
}

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\''; }

}  // namespace

// The rules that need no connection string (see RedactSecrets).
std::string RedactWords(const std::string& text);

namespace {

// The password a connection string holds, as written: in "user:password@"
// after the scheme (up to its last "@"), or as a "password=" value.
std::vector<std::string> PasswordsOf(const std::string& connection) {
  std::vector<std::string> found;
  const size_t scheme = connection.find("://");
  const size_t at = connection.rfind('@');
  if (scheme != std::string::npos && at != std::string::npos && at > scheme) {
    const size_t colon = connection.find(':', scheme + 3);
    if (colon != std::string::npos && colon < at) found.push_back(connection.substr(colon + 1, at - colon - 1));
  }
  for (size_t k = 0; (k = connection.find("password", k)) != std::string::npos;) {
    size_t v = k + 8;
    while (v < connection.size() && connection[v] == ' ') v++;
    k = v;
    if (v >= connection.size() || connection[v] != '=') continue;
    v++;
    while (v < connection.size() && connection[v] == ' ') v++;
    size_t stop = v;
    if (v < connection.size() && connection[v] == '\'') {
      v++;
      stop = connection.find('\'', v);
      if (stop == std::string::npos) stop = connection.size();
    } else {
      while (stop < connection.size() && connection[stop] != '&' && connection[stop] != ' ') stop++;
    }
    found.push_back(connection.substr(v, stop - v));
  }
  // Percent-decoded forms too, as libpq shows a value it decoded.
  const size_t given = found.size();
  for (size_t i = 0; i < given; i++) {
    std::string decoded;
    const std::string& f = found[i];
    for (size_t j = 0; j < f.size(); j++) {
      if (f[j] == '%' && j + 2 < f.size() && isxdigit(uint8_t(f[j + 1])) && isxdigit(uint8_t(f[j + 2]))) {
        decoded += char(std::stoi(f.substr(j + 1, 2), nullptr, 16));
        j += 2;
      } else {
        decoded += f[j];
      }
    }
    if (decoded != f) found.push_back(decoded);
  }
  std::vector<std::string> kept;
  for (const std::string& f : found)
    if (!f.empty() && f != "***") kept.push_back(f);
  return kept;
}

}  // namespace

std::string RedactSecrets(const std::string& text, const std::string& connection) {
  std::string masked = text;
  for (const std::string& secret : PasswordsOf(connection))
    for (size_t k = 0; (k = masked.find(secret, k)) != std::string::npos; k += 3) masked.replace(k, secret.size(), "***");
  return RedactWords(masked);
}

std::string RedactWords(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A word: everything up to the next blank or quote.
    size_t end = i;
    while (end < text.size() && !Blank(text[end])) end++;
    if (end == i) {
      out += text[i++];
      continue;
    }
    std::string word = text.substr(i, end - i);
    // "user:password@host": the part between the first colon after the
    // scheme and the last "@" is the password, whatever it holds (a
    // malformed string can have anything there).
    const size_t at = word.rfind('@');
    if (at != std::string::npos) {
      const size_t scheme = word.find("://");
      const size_t from = scheme != std::string::npos && scheme < at ? scheme + 3 : 0;
      const size_t colon = word.find(':', from);
      if (colon != std::string::npos && colon < at) word = word.substr(0, colon + 1) + "***" + word.substr(at);
    }
    // "password=secret", as a keyword of a connection string or a URI
    // parameter; its value runs to the next "&" or blank.
    for (size_t k = 0; (k = word.find("password=", k)) != std::string::npos;) {
      k += 9;
      size_t stop = word.find('&', k);
      if (stop == std::string::npos) stop = word.size();
      word = word.substr(0, k) + "***" + word.substr(stop);
      k += 3;
    }
    out += word;
    i = end;
  }
  // A quoted keyword value, password = 'a b': the quotes split it above, so
  // mask what follows "password" and its equals sign up to the closing quote.
  for (size_t k = 0; (k = out.find("password", k)) != std::string::npos;) {
    size_t v = k + 8;
    while (v < out.size() && out[v] == ' ') v++;
    if (v >= out.size() || out[v] != '=') {
      k = v;
      continue;
    }
    v++;
    while (v < out.size() && out[v] == ' ') v++;
    if (v < out.size() && out[v] == '\'') {
      size_t close = out.find('\'', v + 1);
      if (close == std::string::npos) close = out.size();
      out = out.substr(0, v + 1) + "***" + out.substr(close);
      k = v + 4;
    } else if (out.compare(v, 3, "***") != 0) {
      size_t stop = v;
      while (stop < out.size() && !Blank(out[stop]) && out[stop] != '&') stop++;
      out = out.substr(0, v) + "***" + out.substr(stop);
      k = v + 3;
    } else {
      k = v + 3;
    }
  }
  return out;
}

}  // namespace kit
