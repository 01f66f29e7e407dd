"""The fake connector payload: signs a device in the way the desktop application's connector does, by writing
`config.json`, the device key file "key-<fingerprint>" (the raw 32-byte Ed25519 seed) and, when asked, the
remote-access intent file, into a home directory.

Written from the file contract of the device identity, independently of the daemon's code.
"""
import hashlib
import json
import os

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

CONNECTOR_DIR = ".local/state/velmora-connector"


def hardware_id():
    """This machine's id in the 36-character form: upper-case hex in 8-4-4-4-12 groups."""
    for path in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
        try:
            with open(path) as f:
                raw = f.read().strip()
        except OSError:
            continue
        h = raw.upper()
        return "-".join([h[0:8], h[8:12], h[12:16], h[16:20], h[20:32]])
    raise RuntimeError("no machine id")


class Connector:
    """One signed-in device in `home` (a path) for files owned by uid/gid."""

    def __init__(self, home, server, device_id, principal_id="prn_1", uid=None, gid=None, seed=None):
        self.home = home
        self.dir = os.path.join(home, CONNECTOR_DIR)
        self.server = server
        self.device_id = device_id
        self.principal_id = principal_id
        self.uid, self.gid = uid, gid
        self.seed = seed or os.urandom(32)
        key = Ed25519PrivateKey.from_private_bytes(self.seed)
        self.public_key = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.fingerprint = hashlib.sha256(self.public_key).hexdigest()
        self.config = {
            "server": server,
            "enabled": True,
            "revoked": False,
            "device": {"device_id": device_id, "principal_id": principal_id,
                       "key_fingerprint": self.fingerprint, "hardware_id": hardware_id()},
            "devices": [{"device_id": device_id}],
        }
        self.intent_path = None

    def _own(self, path):
        if self.uid is not None:
            os.lchown(path, self.uid, self.gid)

    def _mkdirs(self, path):
        parts = os.path.relpath(path, self.home).split(os.sep)
        p = self.home
        for part in parts:
            p = os.path.join(p, part)
            if not os.path.isdir(p):
                os.mkdir(p, 0o700)
                self._own(p)
            os.chmod(p, 0o700)

    def _write(self, path, data):
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        os.chmod(tmp, 0o600)
        self._own(tmp)
        os.replace(tmp, path)

    def write(self):
        """Writes the key file and config.json."""
        self._mkdirs(self.dir)
        self._write(os.path.join(self.dir, "key-" + self.fingerprint), self.seed)
        self.write_config()
        return self

    def write_config(self, **changes):
        self.config.update(changes)
        self._write(os.path.join(self.dir, "config.json"), json.dumps(self.config).encode())

    def set_intent(self, enabled, revision=1, rel=".local/share/Velmora/remote-access.json"):
        """Writes the remote-access intent and names it in config.json (first time only)."""
        path = os.path.join(self.home, rel)
        self._mkdirs(os.path.dirname(path))
        self._write(path, json.dumps({"format": 1, "revision": revision, "enabled": enabled}).encode())
        if self.intent_path != path:
            self.intent_path = path
            self.write_config(remote_access={"intent_path": path})

    def name_intent(self, path):
        """Names an intent file that someone else (the desktop application) writes, in config.json."""
        self.intent_path = path
        self.write_config(remote_access={"intent_path": path})
