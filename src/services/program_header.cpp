#include "services/program_header.hpp"

#include <elf.h>

#include <cstring>

namespace dossarim::services {
namespace {

#if defined(__x86_64__)
constexpr Elf64_Half kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr Elf64_Half kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr Elf64_Half kMachine = EM_386;
#elif defined(__arm__)
constexpr Elf64_Half kMachine = EM_ARM;
#elif defined(__riscv)
constexpr Elf64_Half kMachine = EM_RISCV;
#else
constexpr Elf64_Half kMachine = EM_NONE;  // no package is taken for an unknown processor
#endif

constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kByteOrder =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

std::string machine_name(Elf64_Half machine) {
  switch (machine) {
    case EM_X86_64:
      return "x86_64";
    case EM_AARCH64:
      return "aarch64";
    case EM_386:
      return "i686";
    case EM_ARM:
      return "armv7";
    case EM_RISCV:
      return "riscv";
    default:
      return "processor " + std::to_string(machine);
  }
}

}  // namespace

std::expected<void, std::string> check_runs_here(std::string_view header) {
  // e_type and e_machine sit at the same place in 32- and 64-bit headers, right after the
  // identification; with this build's byte order they read as they are.
  if (header.size() < EI_NIDENT + 4 || std::memcmp(header.data(), ELFMAG, SELFMAG) != 0) {
    return std::unexpected("it is not an ELF program");
  }
  const auto ident = [&](int at) { return static_cast<unsigned char>(header[at]); };
  if (ident(EI_CLASS) != kClass) {
    return std::unexpected(ident(EI_CLASS) == ELFCLASS32 ? "it is a 32-bit program"
                                                         : "it is not a 32-bit program");
  }
  if (ident(EI_DATA) != kByteOrder) return std::unexpected("its byte order is another");
  if (ident(EI_VERSION) != EV_CURRENT) return std::unexpected("it is not an ELF program");
  Elf64_Half type = 0;
  Elf64_Half machine = 0;
  std::memcpy(&type, header.data() + EI_NIDENT, sizeof type);
  std::memcpy(&machine, header.data() + EI_NIDENT + sizeof type, sizeof machine);
  if (type != ET_EXEC && type != ET_DYN) return std::unexpected("it is not an executable");
  if (machine != kMachine) return std::unexpected("it is built for " + machine_name(machine));
  return {};
}

bool is_appimage(std::string_view header) {
  // The mark takes the identification's ABI version byte and the first padding bytes.
  return header.size() >= EI_ABIVERSION + 3 && std::memcmp(header.data(), ELFMAG, SELFMAG) == 0 &&
         header.substr(EI_ABIVERSION, 3) == std::string_view("AI\x02", 3);
}

}  // namespace dossarim::services
