#pragma once

// Minisign signatures (Ed25519), as the release packages are signed. The only place in the
// program that touches libsodium.
//
// A public key is given as the base64 of a minisign public-key file (a comment line and the
// key line), or as the key line itself ("RW..."): the base64 of "Ed", an 8-byte key id and
// the 32-byte Ed25519 key. A signature is given as the text of a ".minisig" file or the
// base64 of that text: a comment line, the signature line (the base64 of "ED" for a
// signature of the BLAKE2b-512 hash of the file, or "Ed" for one of the file itself, the key
// id and 64 bytes), the trusted comment line and the base64 of the global signature, which
// signs the signature bytes followed by the trusted comment.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace dossarim::services::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a public key in either form above. Fails with a description of what is wrong.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// Checks that `signature` (either form above) is a valid signature of the whole file behind
// `fd` (read from its start, never copied into memory) by `key`, global signature included.
// Fails with "the signature ..." texts (malformed, made by another key, or not matching the
// package), or when the file cannot be read.
std::expected<void, std::string> verify_file(const PublicKey& key, std::string_view signature,
                                             int fd);

// The key id as minisign prints it (16 upper-case hex digits).
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace dossarim::services::minisign
