// Password hashes as machine.toml keeps them: Argon2 through libsodium,
// made at the library's interactive cost, accepted up to its sensitive one.
#include "platform/machine/password_hash.h"

#include <sodium.h>

#include <cstdio>

bool HashCostBounded(const std::string& hash) {
  const bool id = hash.rfind("$argon2id$", 0) == 0;
  if (!id && hash.rfind("$argon2i$", 0) != 0) return false;
  const size_t at = hash.find("$m=");
  if (at == std::string::npos) return false;
  unsigned long long m = 0, t = 0, p = 0;
  int used = 0;
  if (std::sscanf(hash.c_str() + at, "$m=%llu,t=%llu,p=%llu$%n", &m, &t, &p, &used) != 3 ||
      used == 0)
    return false;
  const unsigned long long max_ops =
      id ? crypto_pwhash_argon2id_OPSLIMIT_SENSITIVE : crypto_pwhash_argon2i_OPSLIMIT_SENSITIVE;
  const unsigned long long max_kib =
      (id ? crypto_pwhash_argon2id_MEMLIMIT_SENSITIVE : crypto_pwhash_argon2i_MEMLIMIT_SENSITIVE) /
      1024;
  return m <= max_kib && t <= max_ops && p == 1;
}

bool ValidPasswordHash(const std::string& hash) {
  if (sodium_init() < 0) return false;
  return hash.rfind("$argon2", 0) == 0 && HashCostBounded(hash) &&
         crypto_pwhash_str_needs_rehash(hash.c_str(),
                                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != -1;
}

bool HashPassword(std::string_view password, std::string& hash,
                  std::string& error) {
  char out[crypto_pwhash_STRBYTES];
  if (sodium_init() < 0 ||
      crypto_pwhash_str(out, password.data(), password.size(),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    error = "cannot compute the password hash (out of memory?)";
    return false;
  }
  hash = out;
  sodium_memzero(out, sizeof out);
  return true;
}
