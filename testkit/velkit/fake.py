"""The fakes of testkit/fakes (the cloud, the mesh coordinator) in their own processes, and JSON calls on their
HTTP APIs."""

import json
import os
import subprocess
import urllib.request

FAKES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes")


def log_records(path):
    """The JSON records a fake appends to its log, one per line. A line still being written has no newline yet
    and is left for the next look; no log yet reads as none."""
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]
    except FileNotFoundError:
        return []


class LogTail:
    """Reads what is appended to the log at `path`, from its start: each look gives the whole lines written since
    the last one. A line still being written has no newline yet and is left for the next look; no log yet reads
    as none."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def new_lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return []
        data = data[:data.rfind(b"\n") + 1]
        self.offset += len(data)
        return data.splitlines()


class Fake:
    """testkit/fakes/`script` run by Debian's python3. The fake prints its URL on its first line of output and
    exits when its standard input ends. `context` is the SSL context its https calls trust, `timeout` the
    seconds one call may take."""

    def __init__(self, script, *args, stderr=None):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(FAKES, script), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, text=True)
        self.url = self.proc.stdout.readline().strip()
        assert self.url.startswith(("http://", "https://")), f"the fake {script} did not start"
        self.context = None
        self.timeout = 15

    def call(self, path, body=None):
        """GETs the URL + `path`, or POSTs `body` as JSON; returns the decoded JSON answer."""
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method="GET" if data is None else "POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, context=self.context, timeout=self.timeout) as r:
            return json.load(r)

    def close(self):
        """Ends its standard input and waits for the exit; kills it when it lingers."""
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
