"""Function symbols of a little-endian ELF32 file (the guest toolchain's
output), used as translation seeds."""
import struct


def function_symbols(path, with_sizes=False):
    """Returns {address: name} for every STT_FUNC symbol with a non-zero value,
    or {address: (name, size)} with with_sizes."""
    data = open(path, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        raise ValueError("%s is not a little-endian ELF32 file" % path)
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    sections = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    out = {}
    for sh in sections:
        if sh[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[sh[6]]
        str_off = strtab[4]
        for off in range(sh[4], sh[4] + sh[5], 16):
            name_off, value, size, info, other, shndx = struct.unpack_from("<IIIBBH", data, off)
            if (info & 0xF) == 2 and value:  # STT_FUNC
                end = data.index(b"\0", str_off + name_off)
                name = data[str_off + name_off:end].decode("ascii", "replace")
                out[value] = (name, size) if with_sizes else name
    return out
