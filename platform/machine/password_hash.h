// Password hashes as machine.toml keeps them.
#pragma once

#include <string>
#include <string_view>

// The hash of a password as machine.toml keeps it (Argon2, the library's
// interactive cost); false with a message.
bool HashPassword(std::string_view password, std::string& hash,
                  std::string& error);
// The cost of a stored Argon2 hash, from its "$m=...,t=...,p=..." part,
// within the library's sensitive limits: a hash that asks for more would
// be computed for minutes at every password check.
bool HashCostBounded(const std::string& hash);
// A stored hash that a password check can use at a bounded cost.
bool ValidPasswordHash(const std::string& hash);
