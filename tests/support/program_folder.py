"""The program's own folders for end-to-end tests.

The run report, exit trace, heartbeat and freeze dumps go beside the program
in a build tree or portable folder, else to the user's state folder, and the
program prints the folder it chose ("veldrun: reports folder = DIR"). Tests
that read those files run a private program folder: the executable linked
into a scratch folder with "portable.txt" beside it, so its files stay out of
the way of other tests running the same build at once.
"""
import os
import re
import shutil

_LINE = re.compile(r"^veldrun: reports folder = (.*)$", re.M)


def private_program(veldrun, folder):
    """A portable copy of the program in folder (a hard link where the file
    system allows); returns the executable's path."""
    os.makedirs(folder, exist_ok=True)
    exe = os.path.join(folder, os.path.basename(veldrun))
    try:
        os.link(os.path.realpath(veldrun), exe)
    except OSError:
        shutil.copy2(veldrun, exe)
    src = os.path.dirname(os.path.realpath(veldrun))
    # What the program looks up beside itself (never written to).
    for name in ("bios", "assets"):
        if os.path.isdir(os.path.join(src, name)) and not os.path.exists(os.path.join(folder, name)):
            os.symlink(os.path.join(src, name), os.path.join(folder, name))
    open(os.path.join(folder, "portable.txt"), "w").close()
    return exe


def reports_folder(output):
    """The folder the program said it writes its reports to, or None."""
    m = _LINE.search(output)
    return m.group(1).strip() if m else None


def freeze_dumps(folder):
    """The freeze dumps in folder, sorted by name."""
    try:
        return sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.startswith("psx_freeze_dump_"))
    except OSError:
        return []
