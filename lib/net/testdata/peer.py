"""An HTTP and WebSocket server for lib/net's tests (aiohttp).

Usage: peer.py DIR [tls]. Prints "PORT\n" once listening. With "tls" it serves HTTPS with a fresh self-signed
certificate for 127.0.0.1 and localhost, written to DIR/cert.pem, and a second certificate for another name in
DIR/other.pem (served on the port printed second) so tests can check host-name verification.
"""
import asyncio
import datetime
import ipaddress
import os
import ssl
import sys

from aiohttp import web, WSMsgType
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def make_cert(directory, stem, names, ips):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])])
    now = datetime.datetime.utcnow()
    san = [x509.DNSName(n) for n in names] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(san), critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    cert_path = os.path.join(directory, stem + ".pem")
    key_path = os.path.join(directory, stem + ".key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert_path, key_path)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


async def hello(request):
    return web.Response(text="hello")


async def echo(request):
    body = await request.read()
    headers = "".join(f"{k}: {v}\n" for k, v in request.headers.items())
    headers += "X-Peer-Port: %d\n" % request.transport.get_extra_info("peername")[1]
    return web.Response(body=request.method.encode() + b" " + request.path_qs.encode() + b"\n" +
                        headers.encode() + b"\n" + body)


async def big(request):
    n = int(request.query["n"])
    chunked = request.query.get("chunked") == "1"
    if chunked:
        resp = web.StreamResponse()
        resp.enable_chunked_encoding()
        await resp.prepare(request)
        left = n
        while left:
            k = min(left, 1000)
            await resp.write(b"x" * k)
            left -= k
        await resp.write_eof()
        return resp
    return web.Response(body=b"x" * n)


async def redirect(request):
    raise web.HTTPFound("/hello")


async def slow(request):
    await asyncio.sleep(30)
    return web.Response(text="late")


async def status(request):
    return web.Response(status=int(request.match_info["code"]), text="refused")


async def ws(request):
    if request.query.get("refuse"):
        return web.Response(status=int(request.query["refuse"]), text="no")
    sock = web.WebSocketResponse(max_msg_size=0, autoping=True)
    await sock.prepare(request)
    async for msg in sock:
        if msg.type != WSMsgType.TEXT:
            continue
        text = msg.data
        if text.startswith("close:"):
            await sock.close(code=int(text[6:]), message=b"bye")
            break
        elif text.startswith("big:"):
            await sock.send_str("y" * int(text[4:]))
        elif text == "drop":
            request.transport.abort()  # gone without a closing handshake
            break
        elif text == "ping":
            await sock.ping(b"p")
            await sock.send_str("pinged")
        elif text == "header":
            await sock.send_str(request.headers.get("X-Test", ""))
        else:
            await sock.send_str(text)
    request.app["state"]["last_close"] = sock.close_code
    return sock


async def events(request):
    """text/event-stream: "data: 1", then "data: 2" once GET /events-next has been asked for."""
    resp = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
    await resp.prepare(request)
    await resp.write(b"data: 1\n\n")
    request.app["state"]["next"] = asyncio.Event()
    await request.app["state"]["next"].wait()
    await resp.write(b"data: 2\n\n")
    await resp.write_eof()
    return resp


async def events_next(request):
    ev = request.app["state"].get("next")
    if ev:
        ev.set()
    return web.Response(text="ok" if ev else "none")


async def last_close(request):
    return web.Response(text=str(request.app["state"].get("last_close", "")))


async def main():
    directory = sys.argv[1]
    use_tls = len(sys.argv) > 2 and sys.argv[2] == "tls"
    app = web.Application()
    app["state"] = {}
    app.router.add_get("/hello", hello)
    app.router.add_route("*", "/echo", echo)
    app.router.add_get("/big", big)
    app.router.add_get("/redirect", redirect)
    app.router.add_get("/slow", slow)
    app.router.add_get("/status/{code}", status)
    app.router.add_get("/ws", ws)
    app.router.add_get("/last-close", last_close)
    app.router.add_get("/events", events)
    app.router.add_get("/events-next", events_next)
    runner = web.AppRunner(app)
    await runner.setup()
    ports = []
    if use_tls:
        good = make_cert(directory, "cert", ["localhost"], ["127.0.0.1"])
        other = make_cert(directory, "other", ["other.invalid"], [])
        for ctx in (good, other):
            site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=ctx)
            await site.start()
            ports.append(site._server.sockets[0].getsockname()[1])
    else:
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        ports.append(site._server.sockets[0].getsockname()[1])
    print(" ".join(str(p) for p in ports), flush=True)
    # The test holds our standard input open; when it ends (even by a crash) we end too.
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.buffer.read)
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
