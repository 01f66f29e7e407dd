# ctest: HEAVY (two daemons and model servers at once)
"""The models API of A's real daemon with B's real SSH service: discovery on each daemon finds a fake model
server (both daemons run as the test user on this computer, so each sees it), A's gateway lists the model as
this computer's and as B's, and the openai package streams a chat from B's through B's models channel, each
piece arriving while the server still holds the rest."""

import json
import os
import subprocess
import urllib.request
import uuid

import velkit
from daemonkit import lease, read_records
from modelkit import ModelServer, free_port
from sshkit import ALIAS, Peers

NODE = "/usr/bin/node"
HERE = os.path.dirname(os.path.abspath(__file__))
# Discovery sees every model server of this computer's test user, other tests' included: a name of this test's
# own keeps their models out of what it asks for.
MODEL = "tiny-" + uuid.uuid4().hex[:8]


def sdk_lines(base, *args):
    """The openai package's client, run as the daemons' user: the gateway serves no other account."""
    nm = os.path.join(velkit.build_dir(), "desktop", "ui", "node_modules")
    argv = [NODE, os.path.join(HERE, "models_client.cjs"), nm, base, *args]
    return subprocess.Popen(velkit.test_user().wrap(argv), stdout=subprocess.PIPE, text=True)


def test_a_model_of_b_streams_through_bs_models_channel():
    entry = free_port()
    p = Peers(a_env={"VEL_LOCAL_PORT": str(entry)})
    srv = None
    try:
        # A's lease lists B with its real host key and user, as the cloud would.
        host = {"device_id": p.b.device_id, "node_key": p.kb, "key": p.host_key, "user": p.user.name,
                "aliases": [ALIAS]}
        p.cloud.control(p.a.device_id, lease=lease(hosts=[host]), changed=True)
        p.set_lease(record={})  # B records what its sessions and channels reach
        models = os.path.join(p.b.home.path, "models.json")
        with open(models, "w") as f:
            json.dump([{"id": MODEL, "task": "text-generation"}], f)
        os.chmod(models, 0o644)
        srv = ModelServer(p.b.home, "lmstudio", "--models", models, "--gate", "--name", "fake")
        base = "http://127.0.0.1:%d/v1" % entry

        last = []

        def listed():
            q = sdk_lines(base, "list")
            out, _ = q.communicate(timeout=60)
            got = json.loads(out.splitlines()[0]) if out else []
            last[:] = [got]
            ids = [m["id"] for m in got] if isinstance(got, list) else []
            return ids if MODEL + "@" + ALIAS in ids or (MODEL in ids and len(ids) == 2) else None
        ids = velkit.poll(listed, 90, 2)
        assert ids, (last, p.a.daemon.log_text()[-3000:])
        q = sdk_lines(base, "stream", MODEL + "@" + ALIAS)
        pieces = []
        try:
            for _ in range(3):
                line = json.loads(q.stdout.readline())
                assert "content" in line, line
                pieces.append(line["content"])
                # The next piece is released only now, so this one arrived while the server held the rest.
                urllib.request.urlopen(urllib.request.Request(srv.url + "/_test/next", data=b"", method="POST"),
                                       timeout=10).read()
            rest = [json.loads(x) for x in q.stdout.read().splitlines()]
        finally:
            q.wait(timeout=30)
        assert "".join(pieces) == "fake:%s says hello" % MODEL
        assert rest[-1] == {"end": True}
        # It went through B: B's activity log records the models channel reaching the server.
        def forwarded():
            return [r for r in read_records(p.b.device_dir) if r.get("type") == "forward" and r.get("port") == srv.port]
        assert velkit.poll(forwarded, 20, 0.5), ([{k: v for k, v in r.items() if k != "_line"} for r in read_records(p.b.device_dir)], srv.port, ids)
        chats = srv.requests("/v1/chat/completions")
        assert chats and json.loads(chats[-1]["body"])["model"] == MODEL
    finally:
        if srv:
            srv.close()
        p.close()
