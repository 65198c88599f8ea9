# Sourced by the scripts that generate locally in the real vardel with nothing downloaded from the
# internet: lumagen's tiny random Z-Image model is laid out as the catalogue's eleven files, served
# over https by Debian's nginx on a free loopback port (a certificate made for 127.0.0.1) and pinned by
# a development pin table. The caller sets, before sourcing: `name` (for its messages), `root` (the
# repository), `work` (its private folder) and `writer` (the built vardel_local_tiny_models).
#
#   model_server_start   starts nginx and lays the model out on it; sets `model_server_port` and
#                        `model_pins` (the pin table, for VARDEL_LOCAL_MODEL_PINS); the setting
#                        "generation.local.assetServer" names https://127.0.0.1:$model_server_port
#   model_server_stop    stops nginx (call it from the script's cleanup)

nginx_pid=""
model_server_port=""
model_pins=""

model_server_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

model_server_start() {
  local nginx=/usr/sbin/nginx n="$work/nginx" port=""
  [ -x "$nginx" ] || { echo "$name: Debian's nginx is missing ($nginx)" >&2; exit 1; }
  [ -x "$writer" ] || { echo "$name: no program at $writer (build vardel_local_tiny_models)" >&2; exit 1; }
  mkdir -p "$n/www" "$n/temp"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$n/server.key" -out "$n/server.crt" 2> "$n/openssl.log"
  for _ in 1 2 3 4 5; do
    port="$(model_server_free_port)"
    cat > "$n/nginx.conf" << CONF
daemon off;
master_process off;
worker_processes 1;
pid $n/nginx.pid;
error_log $n/error.log warn;
events { worker_connections 64; }
http {
  access_log $n/access.log;
  sendfile on;
  default_type application/octet-stream;
  client_body_temp_path $n/temp/body;
  proxy_temp_path $n/temp/proxy;
  fastcgi_temp_path $n/temp/fastcgi;
  uwsgi_temp_path $n/temp/uwsgi;
  scgi_temp_path $n/temp/scgi;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $n/server.crt;
    ssl_certificate_key $n/server.key;
    root $n/www;
  }
}
CONF
    "$nginx" -p "$n" -c "$n/nginx.conf" -e "$n/error.log" > "$n/stdout.log" 2>&1 &
    nginx_pid=$!
    for _ in $(seq 100); do
      kill -0 "$nginx_pid" 2> /dev/null || break
      curl -s -o /dev/null --cacert "$n/server.crt" "https://127.0.0.1:$port/" && break
      sleep 0.05
    done
    kill -0 "$nginx_pid" 2> /dev/null && break
    wait "$nginx_pid" 2> /dev/null || true
    nginx_pid=""
  done
  [ -n "$nginx_pid" ] || { echo "$name: nginx did not start: $(cat "$n/error.log")" >&2; exit 1; }
  echo "$port" > "$n/port"
  model_server_port="$port"
  echo "$name: nginx on https://127.0.0.1:$port"

  # The tiny model in the catalogue's layout, its files named by digest on the asset server's mirror.
  "$writer" z-image "$work/tiny" > /dev/null
  python3 "$root/scripts/dev/lib/tiny_model_layout.py" "$work/tiny" "$work/model"
  model_pins="$work/pins.json"
  python3 - "$work/model" "$n/www" "$n" "$model_pins" "$root/scripts/dev/lib" << 'PY'
import hashlib, json, os, sys
model, www, nginx, pins, lib = sys.argv[1:6]
sys.path.insert(0, lib)
paths = __import__("tiny_model_layout").FILES
files, mirrors = {}, {}
port = open(os.path.join(nginx, "port")).read().strip()
os.makedirs(os.path.join(www, "files"), exist_ok=True)
for path in paths:
    data = open(os.path.join(model, path), "rb").read()
    digest = hashlib.sha256(data).hexdigest()
    files[path] = {"size": len(data), "sha256": digest}
    mirrors[digest] = ["https://127.0.0.1:%s/files/%s" % (port, digest)]
    open(os.path.join(www, "files", digest), "wb").write(data)
os.makedirs(os.path.join(www, "models"), exist_ok=True)
json.dump({"version": 1, "files": mirrors}, open(os.path.join(www, "models", "v1.json"), "w"))
json.dump({"version": 1, "loopbackCertificate": os.path.join(nginx, "server.crt"),
           "models": {"z-image-turbo-q4": {"repository": "vardel-dev/tiny-z-image",
                                           "revision": "0123456789abcdef0123456789abcdef01234567",
                                           "files": files}}}, open(pins, "w"), indent=2)
PY
}

model_server_stop() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2> /dev/null || true
  nginx_pid=""
}
