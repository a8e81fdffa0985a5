// Minimal reader for the little-endian 32-bit ELF files the guest build makes:
// enough to look up symbols and section contents in tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

// Loads a whole ELF file into memory and turns its section headers and symbol tables into lookup
// structures. elf32_load reads the bytes, decodes them with rd16 and rd32, resolves section names
// and fills the symbol map. Callers then look symbols up in the map and find sections through
// elf32_section, using a section's offset to reach its contents in the kept bytes.
struct ElfSymbol {
  uint32_t value = 0;
  uint32_t size = 0;
};

struct ElfSection {
  std::string name;
  uint32_t type = 0, flags = 0, addr = 0, offset = 0, size = 0;
};

struct Elf32File {
  std::vector<uint8_t> bytes;
  uint32_t entry = 0;
  std::vector<ElfSection> sections;
  std::map<std::string, ElfSymbol> symbols;
};

inline std::vector<uint8_t> read_file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// An offset past the end reads as 0. The top byte is widened to unsigned first, because shifting a
// value of 0x80 or more by 24 would reach int's sign bit.
inline uint32_t rd32(const std::vector<uint8_t>& b, size_t off) {
  if (off + 4 > b.size()) return 0;
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (uint32_t(b[off + 3]) << 24);
}

inline uint16_t rd16(const std::vector<uint8_t>& b, size_t off) {
  if (off + 2 > b.size()) return 0;
  return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}

// Returns 0 when the file is not a readable ELF32 LE file.
inline int elf32_load(const std::string& path, Elf32File& out) {
  out.bytes = read_file_bytes(path);
  const auto& b = out.bytes;
  // 52 bytes is the size of the ELF32 header. Byte 4 = 1 means 32-bit and byte 5 = 1
  // little-endian. The literal is split because the E would otherwise be read as another hex digit
  // of the escape.
  if (b.size() < 52 || std::memcmp(b.data(), "\x7f" "ELF", 4) != 0 || b[4] != 1 || b[5] != 1) return 0;
  out.entry = rd32(b, 0x18);
  const uint32_t shoff = rd32(b, 0x20);
  const uint16_t shentsize = rd16(b, 0x2E), shnum = rd16(b, 0x30), shstrndx = rd16(b, 0x32);
  std::vector<uint32_t> name_offsets, links, entsizes;
  for (uint32_t i = 0; i < shnum; ++i) {
    const size_t o = shoff + size_t(i) * shentsize;
    ElfSection s;
    name_offsets.push_back(rd32(b, o));
    s.type = rd32(b, o + 4);
    s.flags = rd32(b, o + 8);
    s.addr = rd32(b, o + 12);
    s.offset = rd32(b, o + 16);
    s.size = rd32(b, o + 20);
    links.push_back(rd32(b, o + 24));
    entsizes.push_back(rd32(b, o + 36));
    out.sections.push_back(s);
  }
  auto cstr = [&](uint32_t off) {
    std::string s;
    while (off < b.size() && b[off]) s += static_cast<char>(b[off++]);
    return s;
  };
  // Names wait for a second pass, since the section holding them may come after the ones it names.
  if (shstrndx < out.sections.size())
    for (size_t i = 0; i < out.sections.size(); ++i)
      out.sections[i].name = cstr(out.sections[shstrndx].offset + name_offsets[i]);
  for (size_t i = 0; i < out.sections.size(); ++i) {
    if (out.sections[i].type != 2) continue;  // SHT_SYMTAB
    const uint32_t strtab = out.sections[links[i]].offset;
    const uint32_t step = entsizes[i] ? entsizes[i] : 16;
    for (uint32_t o = out.sections[i].offset; o + 16 <= out.sections[i].offset + out.sections[i].size; o += step) {
      const std::string name = cstr(strtab + rd32(b, o));
      // When several symbols share a name, the last one read wins.
      if (!name.empty()) out.symbols[name] = ElfSymbol{rd32(b, o + 4), rd32(b, o + 8)};
    }
  }
  return 1;
}

inline const ElfSection* elf32_section(const Elf32File& f, const std::string& name) {
  for (const auto& s : f.sections)
    if (s.name == name) return &s;
  return nullptr;
}
