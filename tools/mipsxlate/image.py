"""The guest image being translated: its code segments and the addresses the
runtime derives from each instruction (fetch PC, resume PC, dispatch key)."""
from dataclasses import dataclass, field
import struct

ROM_KSEG1 = 0xBFC00000
ROM_PHYS = 0x1FC00000


@dataclass
class Segment:
    """One run of code. `exec_base` is the address the code runs at (as
    linked); `image_off` is where its bytes sit in the image file."""
    name: str       # "rom", "kernel", "shell" or "game"
    exec_base: int
    image_off: int
    size: int

    def contains(self, pc):
        return self.exec_base <= pc < self.exec_base + self.size

    def offset_of(self, pc):
        return self.image_off + (pc - self.exec_base)

    @property
    def cached(self):
        # ROM code runs from KSEG1, which bypasses the instruction cache.
        return self.name != "rom"


@dataclass
class Image:
    kind: str                 # "bios" or "game"
    data: bytes
    segments: list = field(default_factory=list)

    def segment_of(self, pc):
        for s in self.segments:
            if s.contains(pc):
                return s
        return None

    def word(self, pc):
        s = self.segment_of(pc)
        off = s.offset_of(pc)
        return struct.unpack_from("<I", self.data, off)[0]

    # Address forms the runtime contract fixes per kind of code.
    def fetch_pc(self, pc):
        s = self.segment_of(pc)
        if s.name == "rom":
            return ROM_KSEG1 + s.offset_of(pc)
        if s.name == "kernel":
            return pc & 0x1FFFFFFF
        return (pc & 0x1FFFFFFF) | 0x80000000

    def resume_pc(self, pc):
        s = self.segment_of(pc)
        if self.kind == "bios":
            return ROM_KSEG1 + s.offset_of(pc)
        return pc

    def dispatch_key(self, pc):
        s = self.segment_of(pc)
        if s.name in ("rom", "shell"):
            return ROM_PHYS + s.offset_of(pc)
        if s.name == "kernel":
            return pc & 0x1FFFFFFF
        return pc


def bios_image(data, kernel=None, shell=None):
    """A BIOS ROM image. `kernel` and `shell` are (ram_exec_base, rom_offset,
    size) for the code the BIOS copies to RAM, or None."""
    img = Image(kind="bios", data=bytes(data))
    regions = []
    for name, r in (("kernel", kernel), ("shell", shell)):
        if r:
            img.segments.append(Segment(name, r[0], r[1], r[2]))
            regions.append((r[1], r[1] + r[2]))
    # ROM code is everything not copied elsewhere; it runs in place from KSEG1.
    start = 0
    for lo, hi in sorted(regions) + [(len(data), len(data))]:
        if lo > start:
            img.segments.append(Segment("rom", ROM_KSEG1 + start, start, lo - start))
        start = max(start, hi)
    return img


def game_image(payload, load_addr, text_size=None):
    size = len(payload) if text_size is None else min(text_size, len(payload))
    img = Image(kind="game", data=bytes(payload))
    img.segments.append(Segment("game", load_addr, 0, size & ~3))
    return img
