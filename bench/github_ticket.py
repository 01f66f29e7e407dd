"""The GitHub broker benchmarks' ticket: minted as the device mints one, for git to send to the fake cloud
itself on the direct road."""
import base64
import hashlib
import json
import urllib.request

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import test_github_broker as kit


def signed_ticket(world, repository, actions):
    """A ticket minted the way the device mints one: a challenge, then the signed POST."""
    origin, context = world.cloud.url, world.cloud.context
    key = Ed25519PrivateKey.from_private_bytes(kit.SEED)
    base = "/api/devices/%s/" % kit.DEVICE
    req = urllib.request.Request(origin + base + "challenge", data=b"{}", method="POST",
                                 headers={"Content-Type": "application/json"})
    ch = json.load(urllib.request.urlopen(req, context=context))
    body = json.dumps({"v": 1, "repository": repository, "actions": actions, "account": None,
                       "binding": {"source": "bench", "source_grant_revision": 1, "target_grant_id": "g1",
                                   "target_grant_revision": 1, "policy_revision": 1}}).encode()
    path = base + "code/github/ticket"
    text = "\n".join(["vel-device-v1", origin, "POST", path, ch["challenge_id"], ch["challenge"],
                      hashlib.sha256(body).hexdigest()])
    sig = base64.urlsafe_b64encode(key.sign(text.encode())).rstrip(b"=").decode()
    req = urllib.request.Request(origin + path, data=body, method="POST", headers={
        "Content-Type": "application/json", "X-Vel-Challenge-Id": ch["challenge_id"],
        "X-Vel-Challenge": ch["challenge"], "X-Vel-Signature": sig})
    return json.load(urllib.request.urlopen(req, context=context))["ticket"]
