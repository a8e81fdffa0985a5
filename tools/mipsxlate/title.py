"""A title's game code table from its game.toml `[recompiler]` section.

Reads the section (seeds file, discovery mode, patches, hot functions), the
title's executable, translates the text and writes one C++ unit holding the
bodies, the table and the record that registers the table with the program
at start-up."""
import os
import re
import struct
import tomllib

from . import analysis, image, module


class TitleError(Exception):
    pass


def project_root(toml_path):
    """The base directory of the file's relative paths: a shipped build's
    folder (licenses/veldrun-LICENSE), else the nearest of at most eight
    directories holding .gitignore, .git or CMakeLists.txt, else the file's
    own folder."""
    d = os.path.dirname(os.path.abspath(toml_path))
    if os.path.isfile(os.path.join(d, "licenses", "veldrun-LICENSE")):
        return d
    cur = d
    for _ in range(8):
        for marker in (".gitignore", ".git", "CMakeLists.txt"):
            if os.path.exists(os.path.join(cur, marker)):
                return cur
        parent = os.path.dirname(cur)
        if parent == cur:
            break
        cur = parent
    return d


def parse_hex(text, field):
    if not isinstance(text, str):
        raise TitleError("config field '%s': expected hex string, got '%s'" % (field, text))
    m = re.match(r"\s*[+-]?(0[xX])?([0-9a-fA-F]+)", text)
    if not m:
        raise TitleError("config field '%s': expected hex string, got '%s'" % (field, text))
    v = int(m.group(2), 16)
    if v > 0xFFFFFFFF:
        raise TitleError("config field '%s': expected hex string, got '%s'" % (field, text))
    return v


def image_stem(name):
    low = name.lower()
    if len(name) > 3 and (low.endswith(".bin") or low.endswith(".exe")) and len(name) > 4:
        return name[:-4]
    return name


class Title:
    """The values of game.toml that the translator reads."""

    def __init__(self, toml_path):
        path = os.path.abspath(toml_path)
        if not os.path.exists(path):
            raise TitleError("game config not found: %s" % path)
        with open(path, "rb") as f:
            try:
                doc = tomllib.load(f)
            except tomllib.TOMLDecodeError as e:
                raise TitleError("TOML syntax error in %s: %s" % (path, e))
        self.path = path
        self.root = project_root(path)
        game = doc.get("game", doc.get("program"))
        if not isinstance(game, dict):
            raise TitleError("%s: missing [game] (or [program]) block" % path)
        self.name = game.get("name", "")
        self.id = game.get("id", "")
        exe = game.get("exe", game.get("rom"))
        if not isinstance(exe, str):
            raise TitleError("%s: [game] missing 'exe' or 'rom' field" % path)
        self.exe_written = exe
        self.exe = os.path.join(self.root, exe)
        rec = doc.get("recompiler")
        if not isinstance(rec, dict):
            raise TitleError("%s: missing [recompiler] block" % path)
        if "seeds" not in rec:
            raise TitleError("%s: [recompiler] missing 'seeds' field" % path)
        self.seeds = os.path.join(self.root, rec["seeds"])
        self.discovery = rec.get("discovery", "whole-image")
        if self.discovery not in ("whole-image", "reachable"):
            raise TitleError("%s: [recompiler].discovery must be 'whole-image' or 'reachable'" % path)
        self.strict = bool(rec.get("strict", True))
        self.out_dir = rec.get("out_dir", "generated")
        self.out_stem = rec.get("out_stem", image_stem(os.path.basename(exe)))
        self.hot_funcs = [parse_hex(v, "recompiler.hot_funcs") for v in rec.get("hot_funcs", [])]
        self.load_charge_batch = bool(rec.get("load_charge_batch", False))
        ws = doc.get("widescreen", {})
        self.sprite_tag_funcs = [parse_hex(v, "widescreen.sprite_tag_funcs")
                                 for v in (ws.get("sprite_tag_funcs", []) if isinstance(ws, dict) else [])]
        self.sites = read_sites(doc, path)
        self.patches = []
        ids, sites = set(), set()
        for p in rec.get("patch", []):
            pid = p.get("id", "")
            if not pid:
                raise TitleError("recompiler.patch.id must not be empty")
            addr = parse_hex(p.get("address"), "recompiler.patch.address")
            expected = parse_hex(p.get("expected"), "recompiler.patch.expected")
            replacement = parse_hex(p.get("replacement"), "recompiler.patch.replacement")
            if addr % 4:
                raise TitleError("%s: recompiler patch '%s' address 0x%08X is not instruction-aligned"
                                 % (path, pid, addr))
            if pid in ids:
                raise TitleError("%s: duplicate [[recompiler.patch]] id '%s'" % (path, pid))
            phys = addr & 0x1FFFFFFF
            if phys in sites:
                raise TitleError("%s: duplicate [[recompiler.patch]] physical address 0x%08X "
                                 "(KUSEG/KSEG aliases are one site)" % (path, phys))
            ids.add(pid)
            sites.add(phys)
            self.patches.append((pid, addr, expected, replacement))

    @property
    def prefix(self):
        return "title_" + re.sub(r"[^0-9A-Za-z_]", "_", self.out_stem)


# The [widescreen.cull] lists whose instructions the site-patch slot changes.
CULL_SITE_LISTS = ("bias_sites", "bias_lower_sites", "range_sites", "slti_sites", "slti_lower_sites", "bltz_sites",
                   "negsub_sites", "vxrange_sites", "depth_sites", "plane_nx_sites", "xclip_load_sites",
                   "branch_keep_sites", "bgez_sites", "clip_edge_x_load_sites")
# Its tables of records, each with an address.
CULL_SITE_RECORDS = ("masked_reject", "keep", "scale", "angle")


class Sites:
    """The title's site tables as the translator needs them: the physical
    addresses whose instruction asks the site-patch slot for its result
    (`patch`), those with a draw-distance clamp (`clamp`), and the automatic
    analyses the program runs (the screen-width immediates of the screen-x
    compares, whether backdrops are widened)."""

    def __init__(self):
        self.patch = set()
        self.clamp = set()
        self.screen_w = None
        self.backdrop = False

    def __bool__(self):
        return bool(self.patch or self.clamp or self.screen_w or self.backdrop)


def _table(doc, *keys):
    t = doc
    for k in keys:
        t = t.get(k) if isinstance(t, dict) else None
    return t if isinstance(t, dict) else {}


def _hex_list(table, key, field):
    v = table.get(key, [])
    if not isinstance(v, list):
        raise TitleError("config field '%s': expected a list of hex strings" % field)
    return [parse_hex(x, field) & 0x1FFFFFFF for x in v]


def _record_addresses(table, key, field):
    v = table.get(key, [])
    if not isinstance(v, list) or not all(isinstance(e, dict) for e in v):
        raise TitleError("config field '%s': expected an array of tables" % field)
    return [parse_hex(e.get("address"), field + ".address") & 0x1FFFFFFF for e in v]


def read_sites(doc, path):
    sites = Sites()
    ws = _table(doc, "widescreen")
    cull = _table(doc, "widescreen", "cull")
    for key in CULL_SITE_LISTS:
        sites.patch.update(_hex_list(cull, key, "widescreen.cull." + key))
    for key in CULL_SITE_RECORDS:
        sites.patch.update(_record_addresses(cull, key, "widescreen.cull." + key))
    sites.patch.update(_record_addresses(_table(doc, "widescreen", "cull", "aspect_cone"), "sites",
                                         "widescreen.cull.aspect_cone.sites"))
    sites.patch.update(_record_addresses(ws, "signed_x_bound", "widescreen.signed_x_bound"))
    sites.patch.update(_hex_list(_table(doc, "widescreen", "backdrop"), "x_sites", "widescreen.backdrop.x_sites"))
    sites.patch.update(_hex_list(_table(doc, "netplay"), "local_viewport_width_sites",
                                 "netplay.local_viewport_width_sites"))
    sites.clamp.update(_record_addresses(_table(doc, "draw_distance"), "clamp", "draw_distance.clamp"))
    if cull.get("auto_screen_x") is True:
        sites.screen_w = {v & 0xFFFF for v in _hex_list(cull, "screen_w_imms", "widescreen.cull.screen_w_imms")}
    sites.backdrop = cull.get("auto_backdrop") is True
    return sites


def _word_at(payload, load, addr):
    off = (addr & 0x1FFFFFFF) - (load & 0x1FFFFFFF)
    if off < 0 or off + 4 > len(payload):
        return None
    return struct.unpack_from("<I", payload, off)[0]


def auto_sites(sites, payload, load):
    """The instructions the program's automatic analyses may patch: every
    BLTZ and every SLTI/SLTIU against a screen width (the screen-x compares),
    and the adds, copies and ORs up to 25 words after a MULT that a
    LUI 0x6666 precedes by at most 48 words (the backdrop's division by 80).
    The program decides at run time which of them are sites; these are the
    places the translated code asks. Returns (compares, backdrops) as
    physical addresses."""
    compares, backdrops = set(), set()
    words = [struct.unpack_from("<I", payload, o)[0] for o in range(0, len(payload) - 3, 4)]
    base = load & 0x1FFFFFFF
    if sites.screen_w:
        for n, w in enumerate(words):
            op = w >> 26
            if (op == 1 and (w >> 16) & 31 == 0) or (op in (0x0A, 0x0B) and (w & 0xFFFF) in sites.screen_w):
                compares.add(base + 4 * n)
    if sites.backdrop:
        luis = [n for n, w in enumerate(words) if w >> 26 == 0x0F and w & 0xFFFF == 0x6666]
        for j, w in enumerate(words):
            if w >> 26 != 0 or w & 63 != 0x18 or not any(j - 48 <= n < j for n in luis):
                continue
            for k in range(j + 2, min(j + 26, len(words))):
                x = words[k]
                if x >> 26 in (8, 9) or (x >> 26 == 0 and x & 0x3B == 0x21):
                    backdrops.add(base + 4 * k)
    return compares, backdrops


def read_seeds(path):
    seeds = []
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                seeds.append(parse_hex(line.split()[0], "recompiler.seeds"))
    return seeds


def apply_patches(payload, load, patches, strict):
    """Patches replace single instruction words before translation; the word
    found must be the expected one (a mismatch fails in strict mode and skips
    the patch otherwise). Returns the patched bytes and warnings."""
    data = bytearray(payload)
    warnings = []
    for pid, addr, expected, replacement in patches:
        off = (addr & 0x1FFFFFFF) - (load & 0x1FFFFFFF)
        if off < 0 or off + 4 > len(data):
            msg = "recompiler patch '%s' at 0x%08X lies outside the executable's text" % (pid, addr)
        else:
            found, = struct.unpack_from("<I", data, off)
            if found == expected:
                struct.pack_into("<I", data, off, replacement)
                continue
            msg = ("recompiler patch '%s' at 0x%08X expects 0x%08X but the executable holds 0x%08X"
                   % (pid, addr, expected, found))
        if strict:
            raise TitleError(msg)
        warnings.append(msg)
    return bytes(data), warnings


def _c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def title_unit(title, exe_path=None):
    """Returns (C++ text, warnings)."""
    unit, warnings = title_unit_parts(title, exe_path)
    return unit.text(), warnings


def title_unit_parts(title, exe_path=None):
    """Returns (module.Unit, warnings)."""
    exe_path = exe_path or title.exe
    with open(exe_path, "rb") as f:
        raw = f.read()
    if len(raw) < 2048 or raw[:8] != b"PS-X EXE":
        raise TitleError("%s is not a PS-X EXE" % exe_path)
    entry, = struct.unpack_from("<I", raw, 0x10)
    load, size = struct.unpack_from("<II", raw, 0x18)
    payload, warnings = apply_patches(raw[2048:2048 + size], load, title.patches, title.strict)
    img = image.game_image(payload, load)
    seeds = [entry] + read_seeds(title.seeds) + title.hot_funcs
    prog = analysis.Program(img, seeds, title.discovery)
    prog.sprite_tag_funcs = {a & 0x1FFFFFFF for a in title.sprite_tag_funcs}
    if title.sites:
        compares, backdrops = auto_sites(title.sites, payload, load)
        prog.site_patch = title.sites.patch | compares
        prog.site_clamp = set(title.sites.clamp)
        prog.site_backdrop = backdrops
    prog.discover()
    prefix = title.prefix
    unit = module.game_unit_parts(prog, prefix)
    seg = img.segments[0]
    unit.tail.append("\n#ifdef __cplusplus\n"
             "#include \"runtime/core/game_dispatch_title.h\"\n"
             "/* Announces the table to the program before main runs; the program\n"
             " * installs it when the title it starts is this one. */\n"
             "static const TitleCodeRecord %s_record = {%s, %s, &%s_table, 0x%08Xu, 0x%08Xu};\n"
             "static const int %s_registered = dispatch_game_title_register(&%s_record);\n"
             "#endif\n"
             % (prefix, _c_string(title.id), _c_string(title.name), prefix,
                seg.exec_base, seg.exec_base + seg.size, prefix, prefix))
    return unit, warnings
