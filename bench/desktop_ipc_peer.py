"""The peer of bench/desktop_ipc.mjs: aiohttp serving a small JSON answer to POST /ipc/<name> and the web
build's files through its static handler, on 127.0.0.1 (a free port, printed as the first line)."""
import asyncio
import sys

from aiohttp import web


async def ipc(request: web.Request) -> web.Response:
    await request.read()
    return web.json_response({"error": "update_unavailable"})


async def page(request: web.Request) -> web.Response:
    return web.Response(text="<!doctype html><title>peer</title>", content_type="text/html")


async def main(dist: str) -> None:
    app = web.Application()
    app.router.add_get("/", page)
    app.router.add_post("/ipc/{name}", ipc)
    app.router.add_static("/assets", dist + "/assets")
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    print(site._server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Event().wait()


asyncio.run(main(sys.argv[1]))
