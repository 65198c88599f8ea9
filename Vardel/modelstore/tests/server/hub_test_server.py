#!/usr/bin/env python3
"""A loopback stand-in for the model hub, used by the model store's tests.

It answers the parts of the hub's interface the store uses, the way the hub answers them:

  GET /api/models/<owner>/<name>/revision/<revision>   {"id": ..., "sha": <commit>}
  GET /api/models/<owner>/<name>/tree/<commit>?recursive=true&expand=false[&cursor=N]
      a JSON list of {"type", "oid", "size", "path"[, "lfs": {"oid", "size", "pointerSize"}]},
      a page at a time, the next page named by a Link header (rel="next")
  GET /<owner>/<name>/resolve/<commit>/<path>
      a file kept in git is served here; a large-file-storage file (".safetensors", ".pt") is
      redirected to the second site, which serves the bytes (both honour Range)

Repositories are folders: DATA/repos/<owner>/<name>/<commit>/<files>. DATA/refs.json maps a
repository to the commit its main branch names, or to a list of commits it names in turn (a branch
that moves). DATA/lies.json, read at every request, scripts what the hub gets wrong, keyed by
"<owner>/<name>@<commit>": "sizes" and "lfsOids" ({path: value}) override listed values, "drop"
(paths) leaves files out, "extra" (entries) adds entries, "entries" (a number) pads the listing's
last page with that many entries, "bytes" (a number) pads it to about that many bytes, "httpRedirect" (true)
redirects downloads to plain http, "unavailable" (paths) cannot be downloaded, "refused" ({path:
status}) answers that status (401, 403) for the path at /resolve/, "reset" (paths) closes the
connection without an answer; a commit without its folder is unknown (404, as after a rewritten
history);
at the top level, "slowBytesPerSecond" slows the second site down, "holdAfterBytes" (a number)
makes it stop sending after that many bytes of a body until the file DATA/<"holdUntil"> exists,
"resetAfterBytes" (a number) makes it reset the connection after the headers and that many bytes,
and "refusedRepositories"
({"<owner>/<name>": status}) answers that status (401, 403) for everything of the repository, as a
hub that does not serve it. Every request is appended to DATA/requests.log as one line:
"<site> <method> <path and query> auth=<Authorization or -> agent=<User-Agent>".

Usage: hub_test_server.py --data DIR --cert FILE --key FILE [--page-size N]
Serves https on two free ports of 127.0.0.1 and prints "PORTS <hub> <files>" once both listen. It
stops on SIGTERM or when its standard input closes.
"""

import argparse
import asyncio
import hashlib
import json
import os
import signal
import socket
import ssl
import struct
import sys

from aiohttp import web

LFS_SUFFIXES = (".safetensors", ".pt")


def read_json(path, default):
    try:
        with open(path, "rb") as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


class Hub:
    def __init__(self, data, page_size):
        self.data = data
        self.page_size = page_size
        self.hub_port = 0
        self.files_port = 0
        self.ref_reads = {}

    def log(self, site, request):
        line = "%s %s %s auth=%s agent=%s\n" % (site, request.method, request.path_qs,
                                                 request.headers.get("Authorization", "-"),
                                                 request.headers.get("User-Agent", "-"))
        with open(os.path.join(self.data, "requests.log"), "a") as f:
            f.write(line)

    def lies(self, repo, commit):
        return read_json(os.path.join(self.data, "lies.json"), {}).get("%s@%s" % (repo, commit), {})

    def refusal(self, repo):
        status = read_json(os.path.join(self.data, "lies.json"), {}).get("refusedRepositories", {}).get(repo)
        if status:
            return web.json_response({"error": "Access to this repository is restricted"}, status=status)
        return None

    def folder(self, repo, commit):
        return os.path.join(self.data, "repos", repo, commit)

    def entries(self, repo, commit):
        root = self.folder(repo, commit)
        lies = self.lies(repo, commit)
        out = []
        directories = set()
        for base, dirs, files in os.walk(root):
            for name in files:
                full = os.path.join(base, name)
                path = os.path.relpath(full, root)
                if path in lies.get("drop", []):
                    continue
                with open(full, "rb") as f:
                    body = f.read()
                parent = os.path.dirname(path)
                while parent:
                    directories.add(parent)
                    parent = os.path.dirname(parent)
                entry = {"type": "file", "size": len(body), "path": path}
                if path.endswith(LFS_SUFFIXES):
                    digest = hashlib.sha256(body).hexdigest()
                    pointer = ("version https://git-lfs.github.com/spec/v1\noid sha256:%s\nsize %d\n"
                               % (digest, len(body))).encode()
                    entry["oid"] = hashlib.sha1(b"blob %d\0" % len(pointer) + pointer).hexdigest()
                    entry["lfs"] = {"oid": lies.get("lfsOids", {}).get(path, digest), "size": len(body),
                                    "pointerSize": len(pointer)}
                else:
                    entry["oid"] = hashlib.sha1(b"blob %d\0" % len(body) + body).hexdigest()
                if path in lies.get("sizes", {}):
                    entry["size"] = lies["sizes"][path]
                    if "lfs" in entry:
                        entry["lfs"]["size"] = lies["sizes"][path]
                out.append(entry)
        for d in directories:
            out.append({"type": "directory", "oid": "0" * 40, "size": 0, "path": d})
        out.sort(key=lambda e: e["path"])
        out.extend(lies.get("extra", []))
        return out

    @staticmethod
    def padding(count):
        return [{"type": "file", "oid": "1" * 40, "size": 1, "path": "padding/%06d.txt" % i} for i in range(count)]

    async def revision(self, request):
        self.log("hub", request)
        repo = request.match_info["owner"] + "/" + request.match_info["name"]
        refused = self.refusal(repo)
        if refused is not None:
            return refused
        revision = request.match_info["revision"]
        if revision != "main":
            if not os.path.isdir(self.folder(repo, revision)):
                return web.json_response({"error": "Invalid rev id: " + revision}, status=404)
            return web.json_response({"id": repo, "sha": revision})
        refs = read_json(os.path.join(self.data, "refs.json"), {})
        if repo not in refs:
            return web.json_response({"error": "Repository not found"}, status=404)
        commit = refs[repo]
        if isinstance(commit, list):
            n = self.ref_reads.get(repo, 0)
            self.ref_reads[repo] = n + 1
            commit = commit[min(n, len(commit) - 1)]
        return web.json_response({"id": repo, "sha": commit})

    async def tree(self, request):
        self.log("hub", request)
        repo = request.match_info["owner"] + "/" + request.match_info["name"]
        refused = self.refusal(repo)
        if refused is not None:
            return refused
        commit = request.match_info["revision"]
        if not os.path.isdir(self.folder(repo, commit)):
            return web.json_response({"error": "Invalid rev id: " + commit}, status=404)
        lies = self.lies(repo, commit)
        if lies.get("bytes"):
            # A listing far larger than any model's: streamed, so the client can stop reading it.
            response = web.StreamResponse(headers={"Content-Type": "application/json"})
            await response.prepare(request)
            chunk = json.dumps({"type": "file", "oid": "2" * 40, "size": 1, "path": "x" * 4000}).encode()
            await response.write(b"[")
            sent = 0
            try:
                while sent < lies["bytes"]:
                    await response.write((b"," if sent else b"") + chunk)
                    sent += len(chunk) + 1
                await response.write(b"]")
            except (ConnectionResetError, ConnectionError):
                return response
            return response
        entries = self.entries(repo, commit)
        cursor = int(request.query.get("cursor", "0"))
        page = entries[cursor:cursor + self.page_size]
        headers = {}
        if cursor + self.page_size >= len(entries):
            # The padding of a huge listing comes as one last page.
            page = page + self.padding(lies.get("entries", 0))
        else:
            headers["Link"] = ('<https://127.0.0.1:%d/api/models/%s/tree/%s?recursive=true&expand=false&cursor=%d>; '
                               'rel="next"' % (self.hub_port, repo, commit, cursor + self.page_size))
        return web.json_response(page, headers=headers)

    async def resolve(self, request):
        self.log("hub", request)
        repo = request.match_info["owner"] + "/" + request.match_info["name"]
        refused = self.refusal(repo)
        if refused is not None:
            return refused
        commit = request.match_info["revision"]
        path = request.match_info["path"]
        full = os.path.join(self.folder(repo, commit), path)
        if not os.path.isdir(self.folder(repo, commit)):
            return web.Response(status=404, text="Invalid rev id", headers={"X-Error-Code": "RevisionNotFound"})
        lies = self.lies(repo, commit)
        if path in lies.get("reset", []):
            request.transport.abort()
            raise asyncio.CancelledError()
        if path in lies.get("refused", {}):
            return web.Response(status=lies["refused"][path], text="Access to this repository is restricted")
        if ".." in path.split("/") or not os.path.isfile(full):
            return web.Response(status=404, text="Entry not found", headers={"X-Error-Code": "EntryNotFound"})
        if path in lies.get("unavailable", []):
            return web.Response(status=404, text="Entry not found", headers={"X-Error-Code": "EntryNotFound"})
        if path.endswith(LFS_SUFFIXES):
            scheme = "http" if self.lies(repo, commit).get("httpRedirect") else "https"
            raise web.HTTPFound("%s://127.0.0.1:%d/files/%s/%s/%s" % (scheme, self.files_port, repo, commit, path))
        return web.FileResponse(full)

    async def files(self, request):
        self.log("files", request)
        path = request.match_info["path"]
        if ".." in path.split("/"):
            return web.Response(status=404)
        parts = path.split("/", 3)
        if len(parts) == 4 and parts[3] in self.lies(parts[0] + "/" + parts[1], parts[2]).get("unavailable", []):
            return web.Response(status=404, text="not found")
        full = os.path.join(self.data, "repos", path)
        if not os.path.isfile(full):
            return web.Response(status=404, text="not found")
        top = read_json(os.path.join(self.data, "lies.json"), {})
        rate = top.get("slowBytesPerSecond", 0)
        hold = top.get("holdAfterBytes")
        reset = top.get("resetAfterBytes")
        if rate or hold is not None or reset is not None:
            release = os.path.join(self.data, top.get("holdUntil", "release"))
            return await self.slowly(request, full, rate, hold, release, reset)
        return web.FileResponse(full)

    @staticmethod
    async def slowly(request, full, rate, hold=None, release=None, reset=None):
        # A slow host, for a download that is stopped half way: the Range start honoured.
        with open(full, "rb") as f:
            body = f.read()
        start = 0
        header = request.headers.get("Range", "")
        if header.startswith("bytes=") and header[6:].split("-")[0].isdigit():
            start = int(header[6:].split("-")[0])
        status = 206 if start else 200
        headers = {"Content-Length": str(len(body) - start), "Content-Type": "application/octet-stream"}
        if start:
            headers["Content-Range"] = "bytes %d-%d/%d" % (start, len(body) - 1, len(body))
        response = web.StreamResponse(status=status, headers=headers)
        await response.prepare(request)
        piece = max(1, rate // 10) if rate else 65536
        try:
            at = start
            while at < len(body):
                end = min(len(body), at + piece)
                if hold is not None and at < hold < end:
                    end = hold
                if reset is not None and at < reset < end:
                    end = reset
                await response.write(body[at:end])
                at = end
                if reset is not None and at >= reset:
                    # A reset, not a close: the peer reads ECONNRESET after the bytes sent.
                    sock = request.transport.get_extra_info("socket")
                    if sock is not None:
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    await asyncio.sleep(0.05)
                    request.transport.abort()
                    raise asyncio.CancelledError()
                if hold is not None and at == hold:
                    # Driven by the client's side: the rest follows once the test says so.
                    while not os.path.exists(release):
                        await asyncio.sleep(0.02)
                if rate:
                    await asyncio.sleep(0.1)
        except (ConnectionResetError, ConnectionError):
            pass
        return response


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--page-size", type=int, default=4)
    args = parser.parse_args()

    hub = Hub(args.data, args.page_size)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)

    hub_app = web.Application()
    hub_app.router.add_get("/api/models/{owner}/{name}/revision/{revision}", hub.revision)
    hub_app.router.add_get("/api/models/{owner}/{name}/tree/{revision}", hub.tree)
    hub_app.router.add_get("/{owner}/{name}/resolve/{revision}/{path:.+}", hub.resolve)
    files_app = web.Application()
    files_app.router.add_get("/files/{path:.+}", hub.files)

    runners = []
    ports = []
    for app in (hub_app, files_app):
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
        await site.start()
        runners.append(runner)
        ports.append(site._server.sockets[0].getsockname()[1])
    hub.hub_port, hub.files_port = ports
    print("PORTS %d %d" % (ports[0], ports[1]), flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_reader(sys.stdin.fileno(), lambda: stop.set() if not sys.stdin.buffer.read1(1) else None)
    await stop.wait()
    for runner in runners:
        await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
