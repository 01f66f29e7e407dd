"""Harness of the update tests: a test CA and a loopback HTTPS feed and archive server, an independent
minisign-format signer (Ed25519 and BLAKE2b from Python's cryptography and hashlib), release archives made
with tarfile over a `velmora-bundle` bundle, and the update configuration handed to velmora-runtime."""

import base64
import datetime
import hashlib
import http.server
import io
import json
import os
import shutil
import ssl
import subprocess
import tarfile
import threading

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.oid import NameOID

import velkit
from runtimekit import IDENTIFIER, Tool, chown_tree

TARGET = "linux-x86_64"


# ---- minisign-format signatures ----

class Signer:
    """A minisign key pair; `sign` writes a prehashed signature with a trusted comment."""

    def __init__(self, key_id=None):
        self.key = ed25519.Ed25519PrivateKey.generate()
        self.key_id = key_id or os.urandom(8)
        self.public = self.key.public_key().public_bytes(serialization.Encoding.Raw,
                                                         serialization.PublicFormat.Raw)

    def pubkey_file(self):
        return ("untrusted comment: minisign public key %s\n" % self.key_id[::-1].hex().upper() +
                base64.b64encode(b"Ed" + self.key_id + self.public).decode() + "\n")

    def pubkey(self):
        return base64.b64encode(self.pubkey_file().encode()).decode()

    def signature_file(self, data, trusted, legacy=False, key_id=None):
        if legacy:
            sig = self.key.sign(data)
            alg = b"Ed"
        else:
            sig = self.key.sign(hashlib.blake2b(data, digest_size=64).digest())
            alg = b"ED"
        glob = self.key.sign(sig + trusted.encode())
        return ("untrusted comment: signature from minisign secret key\n" +
                base64.b64encode(alg + (key_id or self.key_id) + sig).decode() + "\n" +
                "trusted comment: " + trusted + "\n" + base64.b64encode(glob).decode() + "\n")

    def sign(self, data, version, **kw):
        trusted = kw.pop("trusted", "timestamp:1700000000\tversion:" + version)
        return base64.b64encode(self.signature_file(data, trusted, **kw).encode()).decode()


# ---- TLS ----

class LoopbackCA:
    def __init__(self, directory):
        now = datetime.datetime.now(datetime.timezone.utc)
        self.key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "velmora update test CA")])
        self.cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                     .public_key(self.key.public_key()).serial_number(x509.random_serial_number())
                     .not_valid_before(now - datetime.timedelta(days=1))
                     .not_valid_after(now + datetime.timedelta(days=2))
                     .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                     .sign(self.key, hashes.SHA256()))
        leaf_key = ec.generate_private_key(ec.SECP256R1())
        import ipaddress
        leaf = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
                .issuer_name(name).public_key(leaf_key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=2))
                .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                            x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                               critical=False)
                .sign(self.key, hashes.SHA256()))
        self.ca_file = os.path.join(directory, "ca.pem")
        with open(self.ca_file, "wb") as f:
            f.write(self.cert.public_bytes(serialization.Encoding.PEM))
        self.cert_file = os.path.join(directory, "server.pem")
        with open(self.cert_file, "wb") as f:
            f.write(leaf.public_bytes(serialization.Encoding.PEM))
            f.write(leaf_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))


class Server:
    """HTTPS on 127.0.0.1: `routes` maps a path to (status, headers, body); every request is recorded."""

    def __init__(self, ca):
        self.routes = {}
        self.requests = []
        self.hold = None  # a threading.Event the archive's GET waits on before answering
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                outer.requests.append(self.path)
                route = outer.routes.get(self.path)
                if route is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                status, headers, body = route
                if outer.hold is not None and self.path.endswith(".tar.gz"):
                    # Until the test lets it go (or the server closes): a bound here would let a slow run's
                    # download finish early and change what the test sees.
                    outer.hold.wait()
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                if "Content-Length" not in headers:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ca.cert_file)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.origin = "https://127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        if self.hold is not None:
            self.hold.set()
        self.httpd.shutdown()
        self.httpd.server_close()


# ---- releases ----

def pair(core_manifest, connector_manifest, **over):
    p = {"coreVersion": "1.4.0", "payloadSha256": hashlib.sha256(core_manifest).hexdigest(),
         "managementContract": 1, "channel": "preview", "desktopCommit": "d" * 40, "connectorCommit": "e" * 40,
         "target": TARGET, "bundleId": IDENTIFIER, "coreCommit": "c" * 40,
         "connector": {"version": "2.0.0", "manifestSha256": hashlib.sha256(connector_manifest).hexdigest(),
                       "companionProtocol": 1},
         "compatible": [{"coreVersion": None, "coreCommit": None, "connectorSha256": None}]}
    p.update(over)
    return p


CORE_MANIFEST = json.dumps({"format": 1, "core": {"version": "1.4.0", "commit": "c" * 40}}).encode()
CONNECTOR_MANIFEST = json.dumps({"version": "2.0.0", "companion_protocol": 1}).encode()


def bundle_dir(workdir, version="0.4.0", offer=None, core_manifest=CORE_MANIFEST,
               connector_manifest=CONNECTOR_MANIFEST):
    """A `velmora-bundle` bundle with the release's manifests in its resources, at workdir/Velmora.app."""
    res = os.path.join(workdir, "res")
    shutil.rmtree(res, ignore_errors=True)
    os.makedirs(os.path.join(res, "runtime", "payload"))
    os.makedirs(os.path.join(res, "runtime", "connector.app", "Contents", "Resources", "bundle"))
    with open(os.path.join(res, "runtime", "payload", "manifest.json"), "wb") as f:
        f.write(core_manifest)
    with open(os.path.join(res, "runtime", "connector.app", "Contents", "Resources", "bundle",
                           "manifest.json"), "wb") as f:
        f.write(connector_manifest)
    if offer is not None:
        sealed = {"format": 1, "version": offer["version"], "notes": offer["notes"], "velmora": offer["pair"]}
        with open(os.path.join(res, "update-manifest.json"), "w") as f:
            json.dump(sealed, f)
    out = os.path.join(workdir, "Velmora.app")
    shutil.rmtree(out, ignore_errors=True)
    r = subprocess.run([velkit.binary("velmora-bundle"), "--out=" + out, "--resources=" + res,
                        "--version=" + version, "--unsigned"], capture_output=True)
    assert r.returncode == 0, r.stderr
    return out


def tar_gz(bundle, extra=None, prefix=None, edit=None):
    """The bundle as a gzip-compressed tar (entries under "Velmora.app/"); `edit(tarinfo)` may change or drop
    an entry, `extra(tar)` may add entries."""
    buf = io.BytesIO()
    # The fastest level: the bundle carries the whole executable, and level 9 made each release cost seconds.
    with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=1, format=tarfile.PAX_FORMAT) as tar:
        def filt(ti):
            if prefix is not None:
                ti.name = prefix + ti.name
            return edit(ti) if edit else ti
        tar.add(bundle, arcname="Velmora.app", filter=filt)
        if extra:
            extra(tar)
    return buf.getvalue()


class Release:
    """One release 0.4.0 served by `server`: the offer's fields, the archive and its feed."""

    def __init__(self, workdir, server, signer, version="0.4.0", notes="Faster sync.", **pair_over):
        self.version = version
        self.url = server.origin + "/linux/preview/releases/Velmora-%s.app.tar.gz" % version
        self.pair = pair(CORE_MANIFEST, CONNECTOR_MANIFEST, **pair_over)
        self.notes = notes
        self.bundle = bundle_dir(workdir, version, offer=self.offer_fields())
        self.archive = tar_gz(self.bundle)
        self.signature = signer.sign(self.archive, version)
        self.server = server

    def offer_fields(self):
        return {"version": self.version, "notes": self.notes, "pair": self.pair}

    def offer(self):
        return dict(self.offer_fields(), url=self.url, signature=self.signature)

    def feed(self):
        return {"version": self.version, "notes": self.notes, "pub_date": "2025-01-01T00:00:00Z",
                "platforms": {TARGET: {"url": self.url, "signature": self.signature}}, "velmora": self.pair}

    def publish(self):
        self.server.routes["/linux/preview/latest.json"] = (200, {}, json.dumps(self.feed()).encode())
        self.server.routes["/linux/preview/releases/Velmora-%s.app.tar.gz" % self.version] = (
            200, {}, self.archive)


def update_config(server, signer, **over):
    velmora = {"channel": "preview", "bundleId": IDENTIFIER,
               "artifactBaseUrl": server.origin + "/linux/preview/releases/", "productionEnabled": False,
               "redirectOrigins": []}
    updater = {"endpoints": [server.origin + "/linux/preview/latest.json"], "pubkey": signer.pubkey(),
               "requireSignedVersion": True, "allowDowngrades": False}
    for k, v in over.items():
        (velmora if k in velmora else updater)[k] = v
    return {"updater": updater, "velmoraUpdater": velmora}


def tool(home, config, ca, version="0.3.2", app=None):
    path = os.path.join(home.path, "update-config.json")
    with open(path, "w") as f:
        json.dump(config, f)
    home.user.chown(path)
    ca_copy = os.path.join(home.path, "ca.pem")
    shutil.copyfile(ca.ca_file, ca_copy)
    home.user.chown(ca_copy)
    return Tool(home, app=app, options=["--update-config=" + path, "--version=" + version],
                env={"SSL_CERT_FILE": ca_copy})


def companion(home, name):
    return velkit.places.companion(home, name)


class Feed:
    """A signed update feed of its own on 127.0.0.1, for a bundle built with its address and key
    (velmora-bundle --update-origin/--update-key), as a release is built with the real ones: a test CA
    (`ca.ca_file` for the application's trust), the feed under <origin>/mac/preview/ and its key pair.
    `publish` offers one release, signed, with its archive."""

    def __init__(self, directory):
        self.ca = LoopbackCA(directory)
        self.server = Server(self.ca)
        self.signer = Signer()
        self.origin = self.server.origin
        self.key = self.signer.pubkey()

    def bundle_options(self):
        return ["--update-origin=" + self.origin, "--update-key=" + self.key]

    def publish(self, bundle, version, notes=""):
        """Offers `bundle` as release `version`: its archive at releases/Velmora-<version>.app.tar.gz and the
        feed naming it with its signature."""
        archive = tar_gz(bundle)
        path = "/mac/preview/releases/Velmora-%s.app.tar.gz" % version
        feed = {"version": version, "notes": notes, "pub_date": "2025-01-01T00:00:00Z",
                "platforms": {TARGET: {"url": self.origin + path, "signature": self.signer.sign(archive, version)}}}
        self.server.routes[path] = (200, {}, archive)
        self.server.routes["/mac/preview/latest.json"] = (200, {}, json.dumps(feed).encode())

    def close(self):
        self.server.close()
