/*
 * Loads the login the HTTP server asks for and checks a request's Authorization header against it.
 * The secret stays one "user:password" string throughout: the file's first line is kept whole, and
 * the header's base64 is decoded to the same form, so the check is a single byte comparison with
 * no splitting. Nothing is stored here between calls; the caller keeps the credentials.
 */
#include "recv/http/http_auth.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace camcast::recv {

result<std::string> readCredentialsFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return failure{"cannot read credentials file '" + path + "': " + std::strerror(errno)};
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, std::fclose);
  char* buf = nullptr;
  size_t cap = 0;
  errno = 0;
  // getline allocates buf itself and may do so even when it fails, so it is freed on both paths.
  const ssize_t n = ::getline(&buf, &cap, f);
  // Saved at once, since the calls that follow may change errno before the message is built.
  const int err = errno;
  std::string line = n > 0 ? std::string(buf, size_t(n)) : std::string();
  std::free(buf);
  // An empty file also gives n < 0 but without the error flag; it goes on as an empty line and
  // fails for want of a colon.
  if (n < 0 && std::ferror(f))
    return failure{"cannot read credentials file '" + path + "': " + std::strerror(err)};
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Only the first colon separates, so a password may hold more: "a:b:c" is user "a" with password
  // "b:c".
  const auto colon = line.find(':');
  if (colon == std::string::npos || colon == 0)
    return failure{"credentials file '" + path + "' must hold user:password on its first line"};
  if (colon + 1 == line.size())
    return failure{"credentials file '" + path + "' has an empty password"};
  return line;
}

std::string credentialsFileWarning(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return "";
  return std::string("warning: credentials file '") + path + "' can be read by " +
         ((st.st_mode & S_IROTH) != 0 ? "every user" : "its group") + " (chmod 600 it)";
}

// On false, out may still hold bytes of the groups decoded so far, so use it only on true.
bool base64Decode(std::string_view in, std::string& out) {
  out.clear();
  if (in.size() % 4 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Four characters make 24 bits, or three bytes less one per pad: "TWE=" gives 19, 22, 4, 0,
  // which pack to 0x4D6100 and come out as "Ma".
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      if (c == '=' && last && k >= 2) {
        ++pads;
        v[k] = 0;
        continue;
      }
      if (pads > 0) return false;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return false;
    }
    const unsigned bits =
        (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(char((bits >> 16) & 0xff));
    if (pads < 2) out.push_back(char((bits >> 8) & 0xff));
    if (pads < 1) out.push_back(char(bits & 0xff));
  }
  return true;
}

namespace {

// Runs over the whole expected secret whatever the input, so the time taken
// tells nothing about how much of it matched.
bool sameSecret(std::string_view given, std::string_view expected) {
  // Without the length check, a longer input that starts with the secret would pass, as the loop
  // stops at expected's end.
  unsigned diff = given.size() != expected.size() ? 1u : 0u;
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0;
}

}  // namespace

bool basicAuthOk(std::string_view authorization, std::string_view credentials) {
  // The scheme name is case-insensitive; one or more spaces follow it.
  constexpr std::string_view kScheme = "basic";
  // Guarantees at least one character after the scheme, which token.front() below needs.
  if (authorization.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = authorization[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  std::string_view token = authorization.substr(kScheme.size());
  if (token.front() != ' ') return false;
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  std::string decoded;
  if (!base64Decode(token, decoded)) return false;
  return sameSecret(decoded, credentials);
}

}  // namespace camcast::recv
