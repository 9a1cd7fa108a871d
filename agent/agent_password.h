// The password that protects the agent's window: kept as a versioned, salted, slow hash in the
// value AgentData of the agent's key, never as text that could be turned back into the password.
//
// Form of the stored value: "zkpw1$pbkdf2-sha256$<iterations>$<salt, 32 hex digits>$<hash, 64 hex
// digits>". A value of any other form (the encrypted text that earlier releases kept) is no usable
// password: the check refuses every typed password until an administrator sets a new one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class AGENT_LOG;

inline constexpr std::uint32_t AGENT_PASSWORD_ITERATIONS = 600000;

enum class PASSWORD_CHECK {
  MATCH,
  MISMATCH,
  NO_PASSWORD,  // nothing stored
  UNUSABLE,     // a value of an unknown form: an administrator must set a new password
  STORE_ERROR,  // the key or the value could not be read
};

// Hashes the password with a fresh salt and stores it as AgentData. False (logged at level 3) when
// the key cannot be opened or the value not written.
bool EncryptAgentPassword(std::string_view password, AGENT_LOG& log);
// Compares a typed password with the stored hash, in constant time.
PASSWORD_CHECK CheckAgentPassword(std::string_view typed, AGENT_LOG& log);

// The stored form of a password, with the salt given (16 bytes); for the store and its tests.
std::string HashAgentPassword(std::string_view password, const std::uint8_t (&salt)[16],
                              std::uint32_t iterations = AGENT_PASSWORD_ITERATIONS);
// Checks a typed password against a stored value.
PASSWORD_CHECK VerifyAgentPassword(std::string_view typed, std::string_view stored);
