"""A connector payload for the payload benchmarks: FILES files of MIB MiB in all below ROOT (an interpreter,
entry.py and random library files) with the manifest that lists their digests.

    payload.py ROOT FILES MIB [VERSION]

Prints the manifest's own SHA-256 (what a selection record names)."""
import hashlib
import json
import os
import sys

root, n, mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
size = mib * 1024 * 1024 // n
listed = {}


def put(rel, data, mode=0o644):
    p = os.path.join(root, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(data)
    os.chmod(p, mode)
    listed[rel] = hashlib.sha256(data).hexdigest()


put("python/bin/python3", b"#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n", 0o755)
put("entry.py", b"print('{}')\n")
for i in range(n - 2):
    put("lib/%02d/%05d.py" % (i % 100, i), os.urandom(size))
manifest = {"product": "velmora-connector", "format": 1, "companion_protocol": 1, "platform": "darwin",
            "architecture": "arm64"}
if len(sys.argv) > 4:
    manifest["version"] = sys.argv[4]
manifest.update({"files": listed, "links": {}})
text = json.dumps(manifest).encode()
with open(os.path.join(root, "manifest.json"), "wb") as f:
    f.write(text)
print(hashlib.sha256(text).hexdigest())
