#pragma once
// Package signatures in minisign's format, verified with libsodium (Ed25519).
//
// The public key is the Base64 of a minisign public key file: a comment line and the key line,
// itself the Base64 of "Ed", an 8-byte key id and the 32-byte Ed25519 key. The signature is the
// Base64 of a .minisig file: an untrusted comment, the signature line (the algorithm "ED" for a
// BLAKE2b-512 prehash of the package or "Ed" for the package itself, the key id and 64 bytes of
// signature), the trusted comment and the global signature over the signature and that comment.
// The trusted comment is signed, so it binds the package to its version: it must hold the word
// "version:<version>".
#include <expected>
#include <string>
#include <string_view>

namespace ombrel::updater {

// Verifies `package` against `signature` and `public_key` (both as the update manifest and the
// build carry them) and checks that the trusted comment names `version`. The error says which check
// failed; it never holds key or signature material.
std::expected<void, std::string> verify_package(std::string_view public_key, std::string_view signature,
                                                std::string_view package, std::string_view version);

}  // namespace ombrel::updater
