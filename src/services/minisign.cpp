#include "services/minisign.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace dossarim::services::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kKeyLineBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureLineBytes = 2 + 8 + crypto_sign_BYTES;
// Public-key and signature files are a few hundred bytes; anything much larger is not one.
constexpr std::size_t kMaxText = 8192;

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> from_base64(std::string_view text) {
  if (text.size() > kMaxText * 2) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

std::string_view trimmed(std::string_view text) {
  const auto space = std::string_view(" \t\r\n");
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The lines of `text` without their line breaks ("\n" or "\r\n"), a last empty line dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The file text behind `text`: the text itself when it is already a minisign file (it starts
// with an untrusted comment), else its base64 decoding.
std::optional<std::string> file_text(std::string_view text) {
  text = trimmed(text);
  if (text.starts_with(kUntrusted)) return std::string(text);
  auto decoded = from_base64(text);
  if (!decoded || !decoded->starts_with(kUntrusted)) return std::nullopt;
  return decoded;
}

std::expected<PublicKey, std::string> key_from_line(std::string_view line) {
  auto raw = from_base64(trimmed(line));
  if (!raw || raw->size() != kKeyLineBytes) {
    return std::unexpected(std::string("the public key is not a minisign key"));
  }
  if (raw->substr(0, 2) != "Ed") {
    return std::unexpected(std::string("the public key is not an Ed25519 minisign key"));
  }
  PublicKey key;
  std::copy_n(raw->begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(raw->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library did not start"));
  text = trimmed(text);
  if (text.empty()) return std::unexpected(std::string("no public key is configured"));
  if (text.size() > kMaxText) return std::unexpected(std::string("the public key is too long"));
  // The key line alone decodes to the 42 key bytes; a key file decodes to its text.
  if (auto key = key_from_line(text)) return key;
  auto file = file_text(text);
  if (!file) return std::unexpected(std::string("the public key is not a minisign key"));
  auto lines = lines_of(*file);
  if (lines.size() < 2) return std::unexpected(std::string("the public key has no key line"));
  return key_from_line(lines[1]);
}

namespace {

// A signature file's parts, checked against the key.
struct Signature {
  bool prehashed = false;       // "ED": of the BLAKE2b-512 hash; "Ed": of the data itself
  std::string bytes;            // the 64 signature bytes
  std::string trusted_comment;  // without its "trusted comment: " start
  std::string global;           // the 64 bytes of the global signature
};

std::expected<Signature, std::string> read_signature(const PublicKey& key, std::string_view text) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library did not start"));
  auto malformed = [] { return std::unexpected(std::string("the signature is malformed")); };
  if (trimmed(text).size() > kMaxText) return malformed();
  auto file = file_text(text);
  if (!file) return malformed();
  auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) return malformed();

  auto raw = from_base64(trimmed(lines[1]));
  if (!raw || raw->size() != kSignatureLineBytes) return malformed();
  const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") return malformed();
  if (std::memcmp(key.key_id.data(), raw->data() + 2, key.key_id.size()) != 0) {
    return std::unexpected("the signature was made by another key (key id " +
                           key_id_text(key.key_id) + " expected)");
  }
  auto global = from_base64(trimmed(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES) return malformed();
  return Signature{algorithm == "ED", raw->substr(10),
                   std::string(lines[2].substr(kTrusted.size())), std::move(*global)};
}

// Checks the signature over `signed_data` (the hash, or the data itself), then the global
// signature over the signature and the trusted comment.
std::expected<void, std::string> check(const PublicKey& key, const Signature& signature,
                                       std::string_view signed_data) {
  if (crypto_sign_verify_detached(bytes(signature.bytes), bytes(signed_data), signed_data.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the signature does not match the package"));
  }
  const std::string comment = signature.bytes + signature.trusted_comment;
  if (crypto_sign_verify_detached(bytes(signature.global), bytes(comment), comment.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the signature's trusted comment does not match"));
  }
  return {};
}

using Hash = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

std::string_view as_text(const Hash& hash) {
  return {reinterpret_cast<const char*>(hash.data()), hash.size()};
}

// The BLAKE2b-512 hash of the whole file behind `fd`, read from its start.
std::expected<Hash, std::string> hash_file(int fd) {
  crypto_generichash_state state;
  if (crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX) != 0) {
    return std::unexpected(std::string("the package cannot be hashed"));
  }
  std::vector<unsigned char> buffer(1 << 16);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("the package cannot be read"));
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  Hash hash{};
  if (crypto_generichash_final(&state, hash.data(), hash.size()) != 0) {
    return std::unexpected(std::string("the package cannot be hashed"));
  }
  return hash;
}

// The whole file behind `fd`, mapped for reading (not copied into memory).
class MappedFile {
 public:
  static std::expected<MappedFile, std::string> map(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(std::string("the package cannot be read"));
    MappedFile file;
    file.size_ = static_cast<std::size_t>(st.st_size);
    if (file.size_ == 0) return file;
    void* data = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return std::unexpected(std::string("the package cannot be read"));
    file.data_ = data;
    return file;
  }
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  std::string_view view() const {
    return data_ == nullptr ? std::string_view()
                            : std::string_view(static_cast<char*>(data_), size_);
  }

 private:
  MappedFile() = default;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

std::expected<void, std::string> verify_file(const PublicKey& key, std::string_view signature,
                                             int fd) {
  auto parsed = read_signature(key, signature);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->prehashed) {
    auto hash = hash_file(fd);
    if (!hash) return std::unexpected(hash.error());
    return check(key, *parsed, as_text(*hash));
  }
  auto mapped = MappedFile::map(fd);
  if (!mapped) return std::unexpected(mapped.error());
  return check(key, *parsed, mapped->view());
}

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  // minisign prints the id as a little-endian 64-bit number.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    out.push_back(kHex[*it >> 4]);
    out.push_back(kHex[*it & 0xF]);
  }
  return out;
}

}  // namespace dossarim::services::minisign
