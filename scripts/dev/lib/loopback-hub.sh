# Sourced by the walks that run the real vardel against the model tests' loopback hub
# (Vardel/modelstore/tests/server/hub_test_server.py). The caller sets, before sourcing: `name` (the
# script's name, for its messages), `root` (the checkout), `work` (its private folder), `data` (the
# hub's data folder inside it) and `out` (where the request log is kept); and sources
# desktop-session.sh first.
#
#   hub_certificate   makes the hub's certificate for 127.0.0.1 ($work/hub.crt, key $work/hub.key)
#   hub_start         starts the hub on $data; sets hub_port and files_port, or ends the script
#   hub_cleanup       stops the program, the display and the hub, keeps the request log in $out
#                     and removes $work (the script's EXIT trap)

server="$root/Vardel/modelstore/tests/server/hub_test_server.py"
hub_pid=""

hub_certificate() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$work/hub.key" -out "$work/hub.crt" 2> "$work/openssl.log"
}

# The server stops when its standard input closes: this shell holds the pipe's writing end.
hub_start() {
  mkfifo "$work/hub.in"
  /usr/bin/python3 "$server" --data "$data" --cert "$work/hub.crt" --key "$work/hub.key" \
    < "$work/hub.in" > "$work/ports" 2> "$work/hub.err" &
  hub_pid=$!
  exec 7> "$work/hub.in"
  for _ in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.1; done
  read -r tag hub_port files_port < "$work/ports" || true
  [ "${tag:-}" = PORTS ] || { echo "$name: the hub did not start: $(cat "$work/hub.err")" >&2; exit 1; }
  echo "$name: hub on https://127.0.0.1:$hub_port, bytes on $files_port"
}

hub_cleanup() {
  desktop_stop
  exec 7>&- 2> /dev/null || true
  [ -n "$hub_pid" ] && kill "$hub_pid" 2> /dev/null || true
  wait 2> /dev/null || true
  cp "$data/requests.log" "$out/requests.log" 2> /dev/null || true
  rm -rf "$work"
}
