#!/bin/sh
# A stand-in for lumagen's upscaler that misbehaves on purpose, in the way STANDIN_MODE names.
# Its events belong to the job of the request it reads.
event() { printf '{"event":"%s","jobID":"%s","version":2%s}\n' "$2" "$1" "$3"; }
jobOf() { printf '%s' "$1" | sed -e 's/.*"jobID":"\([^"]*\)".*/\1/'; }
outputOf() { printf '%s' "$1" | sed -e 's/.*"outputPath":"\([^"]*\)".*/\1/' -e 's/\\\//\//g'; }

read -r request
job=$(jobOf "$request")
out=$(outputOf "$request")
case "$STANDIN_MODE" in
ignorecancel)
    # Reads the cancel line and goes on as if nothing came.
    trap '' TERM
    event "$job" started ',"metal":false'
    event "$job" loaded ',"loadMS":1'
    while :; do read -r line || sleep 1; done
    ;;
steps)
    # Reports steps at an even pace, then waits for the cancel and ends as cancelled.
    event "$job" loaded ',"loadMS":1'
    for s in 1 2 3 4 5 6; do event "$job" progress ",\"step\":$s,\"total\":40"; sleep 0.2; done
    while read -r line; do
        case "$line" in *cancel*) event "$job" cancelled ''; exit 0 ;; esac
    done
    ;;
error)
    # Loads, then reports an error of its own and exits with a failure.
    event "$job" loaded ',"loadMS":1'
    event "$job" error ',"message":"the tiles ran out"'
    exit 1
    ;;
crash)
    # Loads, then ends without any final event, as a crash would.
    event "$job" loaded ',"loadMS":1'
    exit 1
    ;;
wrongsize)
    # Reports done over a picture that is not the size asked for: the request's own source.
    event "$job" loaded ',"loadMS":1'
    src=$(printf '%s' "$request" | sed -e 's/.*"sourceImagePath":"\([^"]*\)".*/\1/' -e 's/\\\//\//g')
    cp "$src" "$out"
    event "$job" done ",\"outputPath\":\"$out\",\"loadMS\":1,\"generationMS\":1,\"peakFootprint\":0"
    ;;
esac
