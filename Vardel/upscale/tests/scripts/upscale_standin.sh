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
wrongsize)
    # Reports done over a picture that is not the size asked for: the request's own source.
    event "$job" loaded ',"loadMS":1'
    src=$(printf '%s' "$request" | sed -e 's/.*"sourceImagePath":"\([^"]*\)".*/\1/' -e 's/\\\//\//g')
    cp "$src" "$out"
    event "$job" done ",\"outputPath\":\"$out\",\"loadMS\":1,\"generationMS\":1,\"peakFootprint\":0"
    ;;
esac
