"""The allow-lists of the link checks: one entry per line, each under a
"## reason" line that gives why it stays; "# ..." lines only sort."""


def read_allow(path):
    """Returns ({entry: reason}, [problems])."""
    allowed, problems, reason = {}, [], ""
    if not path:
        return allowed, problems
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line:
                continue
            if line.startswith("##"):
                reason = line[2:].strip()
                continue
            if line.startswith("#"):
                continue
            if not reason:
                problems.append(f"{path}:{number}: '{line}' has no reason (put a '## why' line above it)")
            if line in allowed:
                problems.append(f"{path}:{number}: '{line}' is listed twice")
            allowed[line] = reason
    return allowed, problems
