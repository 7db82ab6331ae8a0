"""Readers for the built firmware files: ELF32 (sections, symbols), Intel HEX, map files,
and a decoder that tells whether a Thumb halfword is a harmless register move or shift."""

import os
import re
import struct

SHT_NOBITS = 8
SHF_ALLOC = 0x2
SHF_EXECINSTR = 0x4


class Section:
    def __init__(self, name, sh_type, flags, addr, offset, size):
        self.name, self.type, self.flags = name, sh_type, flags
        self.addr, self.offset, self.size = addr, offset, size
        self.lma = addr  # replaced from the program headers

    @property
    def alloc(self):
        return bool(self.flags & SHF_ALLOC)

    @property
    def exec(self):
        return bool(self.flags & SHF_EXECINSTR)

    @property
    def nobits(self):
        return self.type == SHT_NOBITS


class Elf:
    """Just enough of ELF32 little-endian: section headers, load addresses, symbol table."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 1 or d[5] != 1:
            raise ValueError(f"{path}: not a 32-bit little-endian ELF file")
        (e_phoff, e_shoff) = struct.unpack_from("<II", d, 28)
        (e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx) = struct.unpack_from("<HHHHH", d, 42)
        raw = [struct.unpack_from("<IIIIIIIIII", d, e_shoff + i * e_shentsize) for i in range(e_shnum)]
        strtab = raw[e_shstrndx]
        names = d[strtab[4]:strtab[4] + strtab[5]]

        def cstr(blob, off):
            return blob[off:blob.index(b"\0", off)].decode()

        self.sections = [Section(cstr(names, r[0]), r[1], r[2], r[3], r[4], r[5]) for r in raw]
        segs = [struct.unpack_from("<IIIIIIII", d, e_phoff + i * e_phentsize) for i in range(e_phnum)]
        for s in self.sections:
            if not s.alloc or s.nobits:
                continue
            for p_type, p_offset, p_vaddr, p_paddr, p_filesz, _m, _f, _a in segs:
                if p_type == 1 and p_offset <= s.offset < p_offset + max(p_filesz, 1):
                    s.lma = p_paddr + (s.offset - p_offset)
        self.symbols = {}
        for i, r in enumerate(raw):
            if r[1] != 2:  # SHT_SYMTAB
                continue
            sym_names = d[raw[r[6]][4]:raw[r[6]][4] + raw[r[6]][5]]
            for off in range(r[4], r[4] + r[5], 16):
                st_name, st_value, st_size, st_info, _o, st_shndx = struct.unpack_from("<IIIBBH", d, off)
                if st_name:
                    if st_info & 0xF == 2:  # STT_FUNC: the address, without the Thumb bit
                        st_value &= ~1
                    self.symbols.setdefault(cstr(sym_names, st_name), st_value)

    def section(self, name):
        for s in self.sections:
            if s.name == name:
                return s
        return None

    def sym(self, name):
        if name not in self.symbols:
            raise KeyError(f"{os.path.basename(self.path)}: symbol {name} missing")
        return self.symbols[name]

    def loaded(self):
        """Sections with bytes in the image, by load address."""
        return sorted((s for s in self.sections if s.alloc and not s.nobits and s.size), key=lambda s: s.lma)


def read_hex(path):
    """Intel HEX (types 00, 01, 02, 04, 05) -> {address: byte}. Raises on a bad checksum."""
    mem = {}
    base = 0
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line:
                continue
            if not line.startswith(":"):
                raise ValueError(f"{path}:{n}: no ':'")
            rec = bytes.fromhex(line[1:])
            if sum(rec) & 0xFF:
                raise ValueError(f"{path}:{n}: checksum")
            count, addr, rtype = rec[0], (rec[1] << 8) | rec[2], rec[3]
            payload = rec[4:4 + count]
            if rtype == 0:
                for i, b in enumerate(payload):
                    a = base + addr + i
                    if a in mem:
                        raise ValueError(f"{path}:{n}: address {a:#x} given twice")
                    mem[a] = b
            elif rtype == 1:
                break
            elif rtype == 2:
                base = ((payload[0] << 8) | payload[1]) << 4
            elif rtype == 4:
                base = ((payload[0] << 8) | payload[1]) << 16
    return mem


def ranges(mem):
    """Sorted contiguous [start, end) ranges of a sparse memory dict."""
    out = []
    for a in sorted(mem):
        if out and out[-1][1] == a:
            out[-1][1] = a + 1
        else:
            out.append([a, a + 1])
    return [tuple(r) for r in out]


def archive_members(map_path):
    """Archive members the linker pulled in, as 'libname.a(member.o)'."""
    with open(map_path) as f:
        text = f.read()
    m = re.search(r"Archive member included.*?\n(.*?)\n(?:Discarded input sections|Allocating common|Memory Configuration)",
                  text, re.S)
    if not m:
        return []
    return [os.path.basename(line.split()[0]) for line in m.group(1).splitlines() if line and not line[0].isspace()]


def thumb_harmless(hw):
    """True for a 16-bit Thumb instruction that only moves or shifts registers: no memory
    access, no change of program flow, no write to SP or PC. Everything else is refused,
    including compares and arithmetic, so a header word that decodes otherwise is caught."""
    if hw < 0x1800:  # LSLS/LSRS/ASRS Rd, Rm, #imm5
        return True
    if 0x2000 <= hw < 0x2800:  # MOVS Rd, #imm8
        return True
    if (hw & 0xFFC0) in (0x4080, 0x40C0, 0x4100, 0x41C0):  # LSLS/LSRS/ASRS/RORS Rdn, Rm
        return True
    if (hw & 0xFF00) == 0x4600:  # MOV Rd, Rm (any register), but not into SP or PC
        rd = ((hw >> 4) & 0x8) | (hw & 0x7)
        return rd not in (13, 15)
    return False


def header_halfwords(words):
    out = []
    for w in words:
        out += [w & 0xFFFF, w >> 16]
    return out
