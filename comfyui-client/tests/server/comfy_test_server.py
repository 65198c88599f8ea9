#!/usr/bin/env python3
"""A loopback stand-in for a ComfyUI server, used by the client library's tests.

It speaks the parts of ComfyUI's HTTP and WebSocket interface that the client uses, the way the real
server answers them, and adds control endpoints under /_test/ through which a test scripts faults
(redirects, slow or oversized replies, cut bodies, bad event frames) and reads what the server saw.

Usage: comfy_test_server.py --data-dir DIR [--tls] [--port N]
Binds 127.0.0.1 on a free port (or on N, to stand for a restarted server) and prints "PORT <n>" on standard output once it listens. It stops
on SIGTERM or when its standard input closes. With --tls it serves HTTPS and WSS with a self-signed
certificate made on the spot (which no client trusts), or prints "NOTLS" when it cannot make one.
"""

import argparse
import asyncio
import base64
import json
import os
import signal
import struct
import sys
import uuid
import zlib
from urllib.parse import urlsplit

from aiohttp import WSMsgType, web

CHECKPOINTS = ["sd_xl_base_1.0.safetensors", "v1-5-pruned-emaonly.safetensors"]
SAMPLERS = ["euler", "euler_ancestral", "dpmpp_2m"]
SCHEDULERS = ["normal", "karras"]

OBJECT_INFO = {
    "CheckpointLoaderSimple": {"input": {"required": {"ckpt_name": [CHECKPOINTS, {}]}},
                               "output": ["MODEL", "CLIP", "VAE"], "name": "CheckpointLoaderSimple"},
    "KSampler": {"input": {"required": {
        "model": ["MODEL"], "seed": ["INT", {"default": 0, "min": 0}], "steps": ["INT", {"default": 20}],
        "cfg": ["FLOAT", {"default": 8.0}], "sampler_name": [SAMPLERS, {}], "scheduler": [SCHEDULERS, {}],
        "positive": ["CONDITIONING"], "negative": ["CONDITIONING"], "latent_image": ["LATENT"],
        "denoise": ["FLOAT", {"default": 1.0}]}}, "output": ["LATENT"], "name": "KSampler"},
    "EmptyLatentImage": {"input": {"required": {"width": ["INT", {"default": 512}],
                                                "height": ["INT", {"default": 512}],
                                                "batch_size": ["INT", {"default": 1}]}},
                         "output": ["LATENT"], "name": "EmptyLatentImage"},
    "CLIPTextEncode": {"input": {"required": {"text": ["STRING", {"multiline": True}], "clip": ["CLIP"]}},
                       "output": ["CONDITIONING"], "name": "CLIPTextEncode"},
    "VAEDecode": {"input": {"required": {"samples": ["LATENT"], "vae": ["VAE"]}}, "output": ["IMAGE"],
                  "name": "VAEDecode"},
    "VAEEncode": {"input": {"required": {"pixels": ["IMAGE"], "vae": ["VAE"]}}, "output": ["LATENT"],
                  "name": "VAEEncode"},
    "LoadImage": {"input": {"required": {"image": [[], {"image_upload": True}]}}, "output": ["IMAGE", "MASK"],
                  "name": "LoadImage"},
    "RepeatLatentBatch": {"input": {"required": {"samples": ["LATENT"], "amount": ["INT", {"default": 1}]}},
                          "output": ["LATENT"], "name": "RepeatLatentBatch"},
    "SaveImage": {"input": {"required": {"images": ["IMAGE"], "filename_prefix": ["STRING", {}]}},
                  "output": [], "output_node": True, "name": "SaveImage"},
}

# A tiny JPEG-looking preview: start and end markers around some bytes (previews are not decoded).
PREVIEW_JPEG = b"\xff\xd8\xff\xe0" + b"\x00\x10JFIF\x00" + bytes(range(64)) + b"\xff\xd9"


def tiny_png(seed=0, text=None):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"\x00" + bytes([seed % 256, 128, 64])
    # Saved images carry their workflow as the real server writes it: tEXt chunks "prompt" and "workflow".
    chunks = b"".join(chunk(b"tEXt", key.encode() + b"\x00" + value.encode("latin-1", "replace"))
                      for key, value in (text or {}).items())
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)) + chunks +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def preview_metadata_frame(image, prompt_id, node_id):
    # Event type 4 (preview image with metadata): the length of a JSON header, the header, the image.
    header = json.dumps({"node_id": node_id, "display_node_id": node_id, "parent_node_id": node_id,
                         "real_node_id": node_id, "prompt_id": prompt_id, "image_type": "image/jpeg"}).encode()
    return struct.pack(">II", 4, len(header)) + header + image


def preview_frame(image, image_type=1):
    # Event type 1 (preview image), then the image type (1 JPEG, 2 PNG), both 4-byte big-endian.
    return struct.pack(">II", 1, image_type) + image


class Server:
    def __init__(self, data_dir):
        self.data_dir = data_dir
        for area in ("input", "output", "temp"):
            os.makedirs(os.path.join(data_dir, area), exist_ok=True)
        # One socket per client id, as the real server keeps them: a newer socket replaces the
        # entry, and the end of any socket of that id removes the entry, whichever socket it holds.
        self.sockets = {}
        self.late_notice = None
        self.open_sockets = set()
        self.severed = set()
        self.history = {}
        self.pending = []
        self.running = None
        self.number = 0
        self.interrupt_flag = False
        self.step_delay = 0.01
        self.output_counter = 0
        self.work = asyncio.Event()
        self.reset()

    def reset(self):
        self.requests = []
        self.faults = {}
        self.ws_mode = None
        self.ws_closes = []
        self.notes = {}
        self.last_upload = None
        self.config = {"version": "0.3.40", "images": 1, "image_type": "output", "image_bytes": None,
                       "filename": None, "preview_metadata": False, "hold": False,
                       "finish_before_reply": False, "step_before_reply": False, "exception_message": None,
                       "refuse_websocket": False}
        self.release = asyncio.Event()
        # Set once a prompt has sent a sampler step: "step_before_reply" holds the queue reply until then.
        self.stepped = asyncio.Event()

    # ---- event stream -------------------------------------------------------------------------

    async def send(self, client_id, message):
        ws = self.sockets.get(client_id)
        if ws is not None and not ws.closed:
            try:
                if isinstance(message, bytes):
                    await ws.send_bytes(message)
                else:
                    await ws.send_str(json.dumps(message))
            except (ConnectionError, RuntimeError):
                pass

    def version_at_least(self, wanted):
        parts = []
        for piece in str(self.config["version"]).lstrip("v").split(".")[:3]:
            digits = ""
            for c in piece:
                if not c.isdigit():
                    break
                digits += c
            parts.append(int(digits or 0))
        parts += [0] * (3 - len(parts))
        return parts >= list(wanted)

    def status_message(self, sid=None):
        remaining = len(self.pending) + (1 if self.running else 0)
        data = {"status": {"exec_info": {"queue_remaining": remaining}}}
        if sid is not None:
            data["sid"] = sid
        return {"type": "status", "data": data}

    async def broadcast_status(self):
        for client_id in list(self.sockets):
            await self.send(client_id, self.status_message())

    # ---- execution ----------------------------------------------------------------------------

    async def worker(self):
        while True:
            while not self.pending:
                self.work.clear()
                await self.work.wait()
            self.running = self.pending.pop(0)
            self.interrupt_flag = False
            try:
                await self.execute(self.running)
            finally:
                self.running = None
                await self.broadcast_status()

    async def execute(self, item):
        number, prompt_id, prompt, extra, _ = item
        client_id = extra.get("client_id", "")
        messages = []

        async def emit(kind, data):
            messages.append([kind, data])
            await self.send(client_id, {"type": kind, "data": data})

        await self.send(client_id, self.status_message())
        await emit("execution_start", {"prompt_id": prompt_id})
        await self.send(client_id, {"type": "execution_cached", "data": {"nodes": [], "prompt_id": prompt_id}})
        outputs = {}
        failure = None
        for node_id in sorted(prompt, key=node_order):
            node = prompt[node_id]
            await self.send(client_id, {"type": "executing",
                                        "data": {"node": node_id, "display_node": node_id, "prompt_id": prompt_id}})
            if node["class_type"] == "KSampler":
                inputs = node.get("inputs", {})
                steps = inputs.get("steps", 3) if isinstance(inputs.get("steps"), int) else 3
                if inputs.get("seed") == -1:
                    failure = ("error", node_id, self.config["exception_message"] or
                               "Sampler failed: the seed -1 is not allowed")
                    break
                for step in range(1, steps + 1):
                    if self.interrupt_flag:
                        failure = ("interrupted", node_id, None)
                        break
                    await self.send(client_id, {"type": "progress", "data": {
                        "value": step, "max": steps, "prompt_id": prompt_id, "node": node_id}})
                    self.stepped.set()
                    if self.config.get("preview_png"):
                        await self.send(client_id, preview_frame(tiny_png(step), 2))
                    elif self.config["preview_metadata"]:
                        await self.send(client_id, preview_metadata_frame(PREVIEW_JPEG, prompt_id, node_id))
                    else:
                        await self.send(client_id, preview_frame(PREVIEW_JPEG, 1))
                    await asyncio.sleep(self.step_delay)
                    while self.config["hold"] and not self.release.is_set() and not self.interrupt_flag:
                        await asyncio.sleep(0.01)
                if failure:
                    break
            elif node["class_type"] == "SaveImage":
                images = []
                area = self.config["image_type"]
                folder = os.path.join(self.data_dir, area if area in ("output", "temp") else "temp")
                for _ in range(self.config["images"]):
                    self.output_counter += 1
                    name = "ComfyUI_%05d_.png" % self.output_counter
                    with open(os.path.join(folder, name), "wb") as f:
                        png = tiny_png(self.output_counter, {"prompt": json.dumps(prompt)})
                        if self.config["image_bytes"]:
                            f.write(png + b"\x00" * max(0, self.config["image_bytes"] - len(png)))
                        else:
                            f.write(png)
                    images.append({"filename": self.config["filename"] or name, "subfolder": "", "type": area})
                outputs[node_id] = {"images": images}
                await self.send(client_id, {"type": "executed", "data": {
                    "node": node_id, "display_node": node_id, "output": {"images": images}, "prompt_id": prompt_id}})
        if failure and failure[0] == "error":
            await emit("execution_error", {
                "prompt_id": prompt_id, "node_id": failure[1], "node_type": prompt[failure[1]]["class_type"],
                "executed": [], "exception_message": failure[2], "exception_type": "ValueError",
                "traceback": [], "current_inputs": {}, "current_outputs": {}})
            status = {"status_str": "error", "completed": False, "messages": messages}
            outputs = {}
        elif failure:
            await emit("execution_interrupted", {"prompt_id": prompt_id, "node_id": failure[1],
                                                 "node_type": prompt[failure[1]]["class_type"], "executed": []})
            status = {"status_str": "error", "completed": False, "messages": messages}
        else:
            await emit("execution_success", {"prompt_id": prompt_id})
            status = {"status_str": "success", "completed": True, "messages": messages}
        self.history[prompt_id] = {"prompt": [number, prompt_id, prompt, extra, list(outputs)],
                                   "outputs": outputs, "status": status, "meta": {}}
        await self.send(client_id, {"type": "executing", "data": {"node": None, "prompt_id": prompt_id}})


def node_order(node_id):
    return (0, int(node_id), "") if node_id.isdigit() else (1, 0, node_id)


def validation_error(prompt):
    """The refusal of a workflow, as the real server words it, or None."""
    if not isinstance(prompt, dict):
        return {"error": {"type": "invalid_prompt", "message": "Invalid prompt",
                          "details": "The prompt is not an object", "extra_info": {}}, "node_errors": {}}
    for node_id, node in prompt.items():
        if not isinstance(node, dict) or node.get("class_type") not in OBJECT_INFO:
            class_type = node.get("class_type") if isinstance(node, dict) else None
            return {"error": {"type": "invalid_prompt",
                              "message": "Cannot execute because node %s does not exist." % class_type,
                              "details": "Node ID '#%s'" % node_id, "extra_info": {}}, "node_errors": {}}
    if not any(OBJECT_INFO[n["class_type"]].get("output_node") for n in prompt.values()):
        return {"error": {"type": "prompt_no_outputs", "message": "Prompt has no outputs", "details": "",
                          "extra_info": {}}, "node_errors": {}}
    node_errors = {}
    for node_id, node in prompt.items():
        inputs = node.get("inputs", {})
        errors = []
        for name, spec in OBJECT_INFO[node["class_type"]]["input"]["required"].items():
            if name not in inputs:
                errors.append({"type": "required_input_missing", "message": "Required input is missing",
                               "details": name, "extra_info": {"input_name": name}})
            elif isinstance(spec[0], list) and spec[0] and not isinstance(inputs[name], list) \
                    and inputs[name] not in spec[0]:
                errors.append({"type": "value_not_in_list", "message": "Value not in list",
                               "details": "%s: '%s' not in %s" % (name, inputs[name], spec[0]),
                               "extra_info": {"input_name": name, "input_config": spec,
                                              "received_value": inputs[name]}})
        if errors:
            node_errors[node_id] = {"errors": errors, "dependent_outputs": [], "class_type": node["class_type"]}
    if node_errors:
        return {"error": {"type": "prompt_outputs_failed_validation", "message": "Prompt outputs failed validation",
                          "details": "", "extra_info": {}}, "node_errors": node_errors}
    return None


def parse_multipart(raw, content_type):
    """The fields of a multipart/form-data body: text values, or (filename, bytes) for files."""
    marker = "boundary="
    if not content_type.startswith("multipart/form-data") or marker not in content_type:
        return None
    boundary = b"--" + content_type.split(marker, 1)[1].strip().strip('"').encode()
    if not raw.startswith(boundary + b"\r\n"):
        return None
    fields = {}
    for part in raw.split(b"\r\n" + boundary)[0:]:
        if part.startswith(boundary):
            part = part[len(boundary):]
        if part.startswith(b"--"):
            break
        if not part.startswith(b"\r\n") or b"\r\n\r\n" not in part:
            return None
        head, body = part[2:].split(b"\r\n\r\n", 1)
        disposition = {}
        for line in head.decode("utf-8", "replace").split("\r\n"):
            if line.lower().startswith("content-disposition:"):
                for item in line.split(";")[1:]:
                    key, _, value = item.strip().partition("=")
                    disposition[key] = value.strip('"')
        if "name" not in disposition:
            return None
        if "filename" in disposition:
            fields[disposition["name"]] = (disposition["filename"], body)
        else:
            fields[disposition["name"]] = body.decode("utf-8", "replace")
    return fields


def unique_name(folder, name):
    base, ext = os.path.splitext(name)
    candidate, i = name, 1
    while os.path.exists(os.path.join(folder, candidate)):
        candidate = "%s (%d)%s" % (base, i, ext)
        i += 1
    return candidate


def unsafe_name(text):
    return text.startswith("/") or ".." in text


def make_app(server):
    routes = web.RouteTableDef()

    @web.middleware
    async def origin_check(request, handler):
        # As the real server: a request to a loopback host whose Origin names another host is refused.
        origin = request.headers.get("Origin")
        host = urlsplit("//" + request.host).hostname if request.host else None
        if origin is not None and host in ("localhost", "127.0.0.1", "::1"):
            if urlsplit(origin).netloc != request.host:
                return web.Response(status=403)
        return await handler(request)

    @web.middleware
    async def record_and_fault(request, handler):
        if request.path.startswith("/_test/"):
            return await handler(request)
        server.requests.append({"method": request.method, "path": request.path, "raw_path": request.raw_path,
                                "headers": dict(request.headers)})
        fault = server.faults.get(request.path)
        if fault is None:
            return await handler(request)
        return await apply_fault(request, handler, fault)

    async def apply_fault(request, handler, fault):
        kind = fault["kind"]
        if kind == "redirect":
            return web.Response(status=fault.get("status", 301), headers={"Location": fault["location"]})
        if kind == "slow":
            await asyncio.sleep(fault["seconds"])
            return await handler(request)
        if kind == "status":
            return web.Response(status=fault["status"], body=fault.get("body", "").encode(),
                                content_type=fault.get("content_type", "text/plain"))
        if kind == "json_size":
            body = exact_json(fault.get("base", {}), fault["size"])
            response = web.StreamResponse(status=200, headers={"Content-Type": "application/json"})
            if fault.get("chunked"):
                response.enable_chunked_encoding()
            else:
                response.content_length = len(body)
            await response.prepare(request)
            for i in range(0, len(body), 1 << 20):
                await response.write(body[i:i + (1 << 20)])
            await response.write_eof()
            return response
        if kind == "announce":
            response = web.StreamResponse(status=200, headers={"Content-Type": "application/json"})
            response.content_length = fault["length"]
            await response.prepare(request)
            closed = False
            for _ in range(500):
                if request.transport is None or request.transport.is_closing():
                    closed = True
                    break
                await asyncio.sleep(0.02)
            server.notes["announce"] = {"client_closed_before_body": closed, "body_bytes_sent": 0}
            return response
        if kind in ("cut", "slow_body"):
            total = fault["length"]
            chunk = fault.get("chunk", 65536)
            limit = fault.get("send", total)
            delay = fault.get("delay", 0)
            response = web.StreamResponse(status=200, headers={"Content-Type": "image/png"})
            response.content_length = total
            await response.prepare(request)
            sent = 0
            try:
                while sent < limit:
                    if request.transport is None or request.transport.is_closing():
                        break
                    piece = min(chunk, limit - sent)
                    await response.write(b"\x89PNG" + b"\x00" * (piece - 4) if sent == 0 else b"\x00" * piece)
                    sent += piece
                    if delay:
                        await asyncio.sleep(delay)
            except (ConnectionError, RuntimeError):
                pass
            server.notes[kind] = {"sent": sent}
            if request.transport is not None:
                request.transport.close()
            return response
        if kind == "serve":
            return web.Response(status=200, body=base64.b64decode(fault["b64"]), content_type="image/png")
        if kind == "nested":
            # A JSON reply of arrays nested `depth` levels deep, between a prefix and a suffix that
            # place them where the reply's reader looks (by default: as the member "x" of an object).
            depth = fault["depth"]
            body = (fault.get("prefix", '{"x":').encode() + b"[" * depth + b"]" * depth +
                    fault.get("suffix", "}").encode())
            return web.Response(status=200, body=body, content_type="application/json")
        if kind == "many_choices":
            # A node description whose inputs list many names each: {"node": class, "inputs":
            # {input: count}}, the names "<input>-<n>.safetensors" in the older form, or in the
            # "COMBO" form with "combo" set.
            required = {}
            for name, count in fault["inputs"].items():
                names = [f"{name}-{i:07d}.safetensors" for i in range(count)]
                required[name] = ["COMBO", {"options": names}] if fault.get("combo") else [names]
            body = json.dumps({fault["node"]: {"input": {"required": required}}}).encode()
            return web.Response(status=200, body=body, content_type="application/json")
        if kind == "drop":
            if request.transport is not None:
                request.transport.close()
            return web.Response(status=500)
        raise ValueError("unknown fault " + kind)

    # ---- ComfyUI's interface ------------------------------------------------------------------

    @routes.get("/system_stats")
    async def system_stats(request):
        return web.json_response({"system": {"os": "posix", "python_version": sys.version.split()[0],
                                             "embedded_python": False,
                                             "comfyui_version": server.config["version"],
                                             "ram_total": 1 << 34, "ram_free": 1 << 33},
                                  "devices": [{"name": "cpu", "type": "cpu", "index": None}]})

    @routes.post("/prompt")
    async def post_prompt(request):
        try:
            body = await request.json()
        except ValueError:
            return web.json_response({"error": {"type": "invalid_prompt", "message": "Invalid JSON",
                                                "details": "", "extra_info": {}}, "node_errors": {}}, status=400)
        refusal = validation_error(body.get("prompt"))
        if refusal is not None:
            return web.json_response(refusal, status=400)
        server.number += 1
        prompt_id = str(uuid.uuid4())
        extra = dict(body.get("extra_data", {}))
        extra["client_id"] = body.get("client_id", "")
        item = [server.number, prompt_id, body["prompt"], extra, []]
        if server.config["finish_before_reply"]:
            # The prompt ends, with its events, before its queue reply leaves.
            server.running = item
            try:
                await server.execute(item)
            finally:
                server.running = None
        else:
            server.stepped.clear()
            server.pending.append(item)
            server.work.set()
            if server.config["step_before_reply"]:
                # The prompt starts and sends its first step before its queue reply leaves.
                try:
                    await asyncio.wait_for(server.stepped.wait(), 30)
                except asyncio.TimeoutError:
                    pass
        return web.json_response({"prompt_id": prompt_id, "number": server.number, "node_errors": {}})

    @routes.post("/upload/image")
    async def upload_image(request):
        raw = await request.read()
        content_type = request.headers.get("Content-Type", "")
        server.last_upload = {"content_type": content_type, "body_b64": base64.b64encode(raw).decode()}
        form = parse_multipart(raw, content_type)
        if form is None:
            return web.Response(status=400)
        image = form.get("image")
        if not isinstance(image, tuple):
            return web.Response(status=400)
        area = form.get("type", "input")
        subfolder = form.get("subfolder", "")
        if area not in ("input", "temp", "output") or unsafe_name(subfolder):
            return web.Response(status=400)
        name = os.path.basename(image[0])
        if not name or unsafe_name(name):
            return web.Response(status=400)
        folder = os.path.join(server.data_dir, area, subfolder)
        os.makedirs(folder, exist_ok=True)
        if form.get("overwrite", "false") != "true":
            name = unique_name(folder, name)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(image[1])
        return web.json_response({"name": name, "subfolder": subfolder, "type": area})

    @routes.get("/view")
    async def view(request):
        filename = request.query.get("filename")
        if filename is None:
            return web.Response(status=404)
        subfolder = request.query.get("subfolder", "")
        area = request.query.get("type", "output")
        if not filename or filename.startswith("/") or ".." in filename:
            return web.Response(status=400)
        if area not in ("input", "temp", "output"):
            return web.Response(status=400)
        root = os.path.abspath(os.path.join(server.data_dir, area))
        folder = os.path.abspath(os.path.join(root, subfolder))
        if os.path.commonpath((folder, root)) != root:
            return web.Response(status=403)
        path = os.path.join(folder, filename)
        if not os.path.isfile(path):
            return web.Response(status=404)
        with open(path, "rb") as f:
            return web.Response(body=f.read(), content_type="image/png")

    @routes.get("/history/{prompt_id}")
    async def history_of(request):
        prompt_id = request.match_info["prompt_id"]
        entry = server.history.get(prompt_id)
        return web.json_response({prompt_id: entry} if entry is not None else {})

    @routes.get("/queue")
    async def get_queue(request):
        return web.json_response({"queue_running": [server.running] if server.running else [],
                                  "queue_pending": list(server.pending)})

    @routes.post("/queue")
    async def post_queue(request):
        body = await request.json()
        if body.get("clear"):
            server.pending.clear()
        for prompt_id in body.get("delete", []):
            server.pending = [item for item in server.pending if item[1] != prompt_id]
        await server.broadcast_status()
        return web.Response(status=200)

    @routes.post("/interrupt")
    async def interrupt(request):
        try:
            body = await request.json()
        except ValueError:
            body = {}
        wanted = body.get("prompt_id") if isinstance(body, dict) else None
        if not server.version_at_least((0, 3, 57)):
            wanted = None  # older servers ignore the body and interrupt whatever runs
        server.notes.setdefault("interrupts", []).append(
            {"wanted": wanted, "running": server.running[1] if server.running else None})
        if server.running and (wanted is None or wanted == server.running[1]):
            server.interrupt_flag = True
        return web.Response(status=200)

    @routes.get("/object_info/{node_class}")
    async def object_info(request):
        node_class = request.match_info["node_class"]
        info = OBJECT_INFO.get(node_class)
        return web.json_response({node_class: info} if info is not None else {})

    @routes.get("/ws")
    async def websocket(request):
        client_id = request.query.get("clientId") or uuid.uuid4().hex
        mode, server.ws_mode = server.ws_mode, None
        if server.config["refuse_websocket"]:
            # Every socket refused while the HTTP interface answers: a proxy changed under a client.
            return web.Response(status=404)
        if mode is not None and mode["kind"] == "refuse":
            return web.Response(status=mode.get("status", 404))  # a proxy that does not pass WebSocket
        ws = web.WebSocketResponse(max_msg_size=0)
        await ws.prepare(request)
        server.sockets[client_id] = ws
        server.open_sockets.add(ws)
        try:
            if mode is None or mode["kind"] != "silent":
                await ws.send_str(json.dumps(server.status_message(client_id)))
            if mode is not None:
                try:
                    await run_ws_mode(request, ws, mode)
                except (ConnectionError, RuntimeError):
                    pass  # the client went away mid-script, as some tests intend
            async for message in ws:
                if message.type == WSMsgType.ERROR:
                    break
        finally:
            server.open_sockets.discard(ws)
            server.ws_closes.append(ws.close_code)
            late = server.late_notice if ws in server.severed else None
            if late is not None:
                await late.wait()  # the server notices the end of this socket only now
            server.severed.discard(ws)
            server.sockets.pop(client_id, None)
        return ws

    async def run_ws_mode(request, ws, mode):
        kind = mode["kind"]
        if kind == "script":
            for item in mode["messages"]:
                if "text" in item:
                    await ws.send_str(item["text"])
                else:
                    await ws.send_bytes(base64.b64decode(item["binary"]))
        elif kind == "binary_size":
            size = mode["size"]
            image = b"\xff\xd8" + b"\x00" * (size - 8 - 2)
            await ws.send_bytes(preview_frame(image, 1))
            await ws.send_str(json.dumps({"type": "status", "data": {"status": {"exec_info": {"queue_remaining": 3}}}}))
        elif kind == "bad_frame":
            # A frame with a reserved opcode, written past the framework.
            request.transport.write(b"\x83\x00")
        elif kind == "abrupt":
            request.transport.close()
        elif kind == "silent":
            pass
        elif kind == "server_close":
            await ws.close(code=1000)
        elif kind == "flood":
            for i in range(mode["count"]):
                if mode.get("progress"):
                    message = {"type": "progress",
                               "data": {"value": i + 1, "max": mode["count"], "prompt_id": "p", "node": "3"}}
                else:
                    message = {"type": "executing", "data": {"node": None, "prompt_id": "p%d" % i}}
                await ws.send_str(json.dumps(message))

    # ---- control endpoints for the tests ------------------------------------------------------

    @routes.post("/_test/reset")
    async def test_reset(request):
        server.reset()
        return web.json_response({})

    @routes.post("/_test/fault")
    async def test_fault(request):
        body = await request.json()
        server.faults[body.pop("path")] = body
        return web.json_response({})

    @routes.post("/_test/ws")
    async def test_ws(request):
        server.ws_mode = await request.json()
        return web.json_response({})

    @routes.post("/_test/config")
    async def test_config(request):
        body = await request.json()
        server.step_delay = body.pop("step_delay", server.step_delay)
        server.config.update(body)
        return web.json_response({})

    @routes.post("/_test/release")
    async def test_release(request):
        server.release.set()
        return web.json_response({})

    @routes.post("/_test/sever")
    async def test_sever(request):
        # The network between the client and this server drops: the client's sockets die at once.
        # With "late", the server notices their end only when /_test/notice is posted.
        body = await request.json()
        if body.get("late"):
            server.late_notice = asyncio.Event()
        for ws in list(server.sockets.values()):
            server.severed.add(ws)
            transport = ws._req.transport if ws._req is not None else None
            if transport is not None:
                transport.abort()
        return web.json_response({})

    @routes.post("/_test/notice")
    async def test_notice(request):
        if server.late_notice is not None:
            server.late_notice.set()
            server.late_notice = None
        return web.json_response({})

    @routes.post("/_test/file")
    async def test_file(request):
        body = await request.json()
        path = os.path.join(server.data_dir, body.get("type", "output"), body["filename"])
        with open(path, "wb") as f:
            f.write(base64.b64decode(body["b64"]) if "b64" in body else b"\x00" * body["size"])
        return web.json_response({})

    @routes.get("/_test/state")
    async def test_state(request):
        return web.json_response({"requests": server.requests, "ws_closes": server.ws_closes,
                                  "notes": server.notes, "last_upload": server.last_upload,
                                  "running": server.running[1] if server.running else None,
                                  "sockets": sorted(server.sockets),
                                  "history": sorted(server.history),
                                  "pending": [item[1] for item in server.pending]})

    app = web.Application(middlewares=[origin_check, record_and_fault], client_max_size=256 * 1024 * 1024)
    app.add_routes(routes)
    return app


def exact_json(base, size):
    """A JSON object of exactly `size` bytes: `base` plus a padding member."""
    document = dict(base)
    document["pad"] = ""
    empty = len(json.dumps(document, separators=(",", ":")).encode())
    if size < empty:
        raise ValueError("size too small")
    document["pad"] = "x" * (size - empty)
    body = json.dumps(document, separators=(",", ":")).encode()
    assert len(body) == size
    return body


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data-dir", required=True)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    tls = None
    if args.tls:
        import ssl
        import subprocess
        cert = os.path.join(args.data_dir, "cert.pem")
        key = os.path.join(args.data_dir, "key.pem")
        try:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                           check=True, capture_output=True)
        except (OSError, subprocess.CalledProcessError):
            print("NOTLS", flush=True)
            return
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(cert, key)

    server = Server(args.data_dir)
    runner = web.AppRunner(make_app(server), handle_signals=False, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", args.port, ssl_context=tls, reuse_address=True)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)

    worker = asyncio.ensure_future(server.worker())
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    loop.add_reader(sys.stdin.fileno(), lambda: stop.set() if not os.read(sys.stdin.fileno(), 4096) else None)
    await stop.wait()
    # A stopped server's sockets drop at once, as when its process ends.
    for ws in list(server.open_sockets):
        if ws._req is not None and ws._req.transport is not None:
            ws._req.transport.abort()
    if server.late_notice is not None:
        server.late_notice.set()
    worker.cancel()
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
