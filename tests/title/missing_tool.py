"""A test that needs something the dependency list installs (xvfb-run, a GL
3.3 core context under Xvfb, xdelta3, chdman) skips without it on a
developer's machine; under CI=true the same want is a failure, so a CI
machine that lacks it cannot pass silently.

    if not have_context:
        return missing("no OpenGL 3.3 core context here")
"""
import os
import sys

SKIP = 77


def in_ci():
    return os.environ.get("CI") == "true"


def missing(what):
    """The exit status for a test that cannot run for want of `what`."""
    if in_ci():
        print("FAIL: %s: missing under CI=true (the dependency list installs it), not skipped" % what,
              file=sys.stderr)
        sys.stderr.flush()
        return 1
    print("SKIP: %s" % what)
    return SKIP
