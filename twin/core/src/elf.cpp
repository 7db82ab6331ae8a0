/*
 * Turns the bytes of a 32-bit little-endian ARM ELF file into an entry address and a list of
 * loadable segments in ascending physical address. loadElfFile reads the file whole and passes the
 * bytes to parseElf, which works on memory alone. Both return false with a message in error when
 * they fail, and image is then not to be used.
 */
#include "twin/core/elf.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace twin::core {

namespace {
// No bounds check here or in rd32: the caller must first prove that the bytes lie inside f.
uint16_t rd16(const std::vector<uint8_t>& f, size_t o) { return static_cast<uint16_t>(f[o] | (f[o + 1] << 8)); }
uint32_t rd32(const std::vector<uint8_t>& f, size_t o) {
  return uint32_t{f[o]} | (uint32_t{f[o + 1]} << 8) | (uint32_t{f[o + 2]} << 16) | (uint32_t{f[o + 3]} << 24);
}
constexpr uint32_t kPtLoad = 1;
constexpr uint16_t kEmArm = 40;
constexpr uint32_t kMaxSegment = 64u << 20;  // no XMC1300 image comes close
}  // namespace

bool parseElf(const std::vector<uint8_t>& f, ElfImage& image, std::string& error) {
  image = ElfImage{};
  // 52 bytes is a full ELF32 header, so the fixed-offset reads below stay in range. The literal is
  // split because E would otherwise extend the hex escape.
  if (f.size() < 52 || std::memcmp(f.data(), "\x7f" "ELF", 4) != 0) {
    error = "not an ELF file";
    return false;
  }
  if (f[4] != 1 || f[5] != 1) {
    error = "not a 32-bit little-endian ELF file";
    return false;
  }
  if (rd16(f, 18) != kEmArm) {
    error = "not an ARM ELF file (e_machine " + std::to_string(rd16(f, 18)) + ")";
    return false;
  }
  image.entry = rd32(f, 24);
  uint32_t phoff = rd32(f, 28);
  uint16_t phentsize = rd16(f, 42), phnum = rd16(f, 44);
  // Summed in 64 bits, since a phoff near 4 GiB would wrap in 32 and pass.
  if (phnum == 0 || phentsize < 32 || uint64_t{phoff} + uint64_t{phentsize} * phnum > f.size()) {
    error = "ELF program header table is missing or truncated";
    return false;
  }
  for (unsigned i = 0; i < phnum; ++i) {
    size_t ph = phoff + size_t{i} * phentsize;
    if (rd32(f, ph) != kPtLoad) continue;
    uint32_t offset = rd32(f, ph + 4), vaddr = rd32(f, ph + 8), paddr = rd32(f, ph + 12);
    uint32_t filesz = rd32(f, ph + 16), memsz = rd32(f, ph + 20);
    if (memsz == 0) continue;
    // filesz <= memsz keeps the copy below inside seg.bytes. A segment may end exactly at 4 GiB:
    // paddr 0xFFFFF000 with memsz 0x1000 passes.
    if (filesz > memsz || memsz > kMaxSegment || uint64_t{offset} + filesz > f.size() ||
        uint64_t{paddr} + memsz > (uint64_t{1} << 32)) {
      error = "ELF segment " + std::to_string(i) + " is malformed or too large";
      return false;
    }
    ElfSegment seg;
    seg.paddr = paddr;
    seg.vaddr = vaddr;
    // Zeroes the tail the file doesn't supply: filesz 16 and memsz 48 leave 32 zero bytes.
    seg.bytes.assign(memsz, 0);
    std::copy_n(f.begin() + offset, filesz, seg.bytes.begin());
    image.segments.push_back(std::move(seg));
  }
  if (image.segments.empty()) {
    error = "ELF file has no loadable segment";
    return false;
  }
  std::sort(image.segments.begin(), image.segments.end(),
            [](const ElfSegment& a, const ElfSegment& b) { return a.paddr < b.paddr; });
  return true;
}

bool loadElfFile(const std::string& path, ElfImage& image, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!parseElf(bytes, image, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

}  // namespace twin::core
