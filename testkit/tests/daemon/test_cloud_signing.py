"""The fake cloud really checks proofs: tampered signatures, reused challenges, wrong origins and wrong
paths or bodies are refused, and a correct proof passes once."""
import asyncio
import base64
import hashlib
import os
import sys

import aiohttp
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fakes"))
import cloud  # noqa: E402


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def signed_text(origin, method, path, cid, ch, body):
    return "\n".join(["vel-device-v1", origin, method, path, cid, ch, hashlib.sha256(body).hexdigest()])


async def scenario(check):
    runner, state, origin = await cloud.serve()
    key = Ed25519PrivateKey.generate()
    pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    try:
        async with aiohttp.ClientSession() as s:
            await s.post(origin + "/_test/device", json={"device_id": "d1", "public_key": pub.hex()})
            await s.post(origin + "/_test/reply", json={"path": "network/enroll", "status": 200, "body": {"state": "x"}})

            async def challenge():
                async with s.post(origin + "/api/devices/d1/challenge", data=b"{}") as r:
                    assert r.status == 200
                    j = await r.json()
                    return j["challenge_id"], j["challenge"]

            async def post(headers, body=b"{}", path="/api/devices/d1/network/enroll"):
                async with s.post(origin + path, data=body, headers=headers) as r:
                    return r.status, await r.json()

            def proof(cid, ch, body=b"{}", path="/api/devices/d1/network/enroll", sign_origin=origin, signer=key):
                sig = signer.sign(signed_text(sign_origin, "POST", path, cid, ch, body).encode())
                return {"X-Vel-Challenge-Id": cid, "X-Vel-Challenge": ch, "X-Vel-Signature": b64url(sig)}

            await check(challenge, post, proof, origin)
    finally:
        await runner.cleanup()


def run(check):
    asyncio.run(scenario(check))


def test_a_correct_proof_passes_once():
    async def check(challenge, post, proof, origin):
        cid, ch = await challenge()
        h = proof(cid, ch)
        assert await post(h) == (200, {"state": "x"})
        status, body = await post(h)
        assert (status, body["error"]) == (401, "unknown_challenge")
    run(check)


@pytest.mark.parametrize("change", ["signature", "origin", "path", "body", "key", "challenge"])
def test_tampered_proofs_are_refused(change):
    async def check(challenge, post, proof, origin):
        cid, ch = await challenge()
        if change == "signature":
            h = proof(cid, ch)
            sig = bytearray(base64.urlsafe_b64decode(h["X-Vel-Signature"] + "=="))
            sig[10] ^= 1
            h["X-Vel-Signature"] = b64url(bytes(sig))
            got = await post(h)
        elif change == "origin":
            got = await post(proof(cid, ch, sign_origin=origin.replace("127.0.0.1", "localhost")))
        elif change == "path":
            got = await post(proof(cid, ch, path="/api/devices/d1/network/bind"))
        elif change == "body":
            got = await post(proof(cid, ch), body=b'{"x":1}')
        elif change == "key":
            got = await post(proof(cid, ch, signer=Ed25519PrivateKey.generate()))
        else:
            got = await post(proof(cid, ch[:-1] + ("A" if ch[-1] != "A" else "B")))
        assert got[0] == 401, got
    run(check)
