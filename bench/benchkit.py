"""What the benchmarks that run B's `vel daemon` through the SSH path share: the test kits on the path, the rules
and activity log B runs with, and its figures from /proc."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# What users run: B checks every command against rules and keeps the activity log with a notice.
RULES = {"head": "vel", "foot": "Ask the owner of this machine.",
         "commands": [{"title": "Deleting files", "note": "Files stay where they are.", "match": [{"w": [["rm"]]}],
                       "paths": []}]}
RECORD = {"notice": "This machine records what you run."}


def setup():
    """Names the build (the first argument, else ./build) and the source tree for the test kits, unless the
    environment names them, and puts the kits on the path."""
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    os.environ.setdefault("VEL_BUILD", build)
    os.environ.setdefault("VEL_SOURCE", os.path.dirname(HERE))
    sys.path.insert(0, os.path.join(HERE, "..", "testkit"))
    sys.path.insert(0, os.path.join(HERE, "..", "testkit", "tests"))


def proc_status(pid, name):
    """The number a line of /proc/<pid>/status gives for `name` (kB for the memory lines)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise KeyError(name)
