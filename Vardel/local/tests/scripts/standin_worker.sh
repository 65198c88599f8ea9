#!/bin/sh
# A stand-in for lumagen that misbehaves on purpose, in the way STANDIN_MODE names. Its events
# belong to the job "J" (and "K" after a "next" line).
event() { printf '{"event":"%s","jobID":"%s","version":2%s}\n' "$2" "$1" "$3"; }
# The request's job id and output path (its "\/" read back as "/").
jobOf() { printf '%s' "$1" | sed -e 's/.*"jobID":"\([^"]*\)".*/\1/'; }
outputOf() { printf '%s' "$1" | sed -e 's/.*"outputPath":"\([^"]*\)".*/\1/' -e 's/\\\//\//g'; }

case "$STANDIN_MODE" in
events)
    read -r request
    event J started ',"metal":false'
    # One event split over two writes, two events in one write, a last line without a line feed.
    printf '{"event":"loaded","jobID":"J",'
    sleep 0.1
    printf '"loadMS":7,"version":2}\n'
    printf '{"event":"progress","jobID":"J","step":1,"total":2,"version":2}\n{"event":"progress","jobID":"J","step":2,"total":2,"version":2}\n'
    echo "phase: decode" >&2
    printf '{"event":"done","jobID":"J","outputPath":"\\/o.png","version":2}'
    exit 0
    ;;
garbage)
    read -r request
    printf 'not json\n\377\376\375 binary\n{"event":"started","jobID":"other","version":2}\n[1,2,3]\n'
    event J started ''
    exit 3
    ;;
hugeline)
    read -r request
    event J started ''
    head -c 104857600 /dev/zero | tr '\0' 'a'
    sleep 600
    ;;
flood)
    read -r request
    while :; do event J progress ',"step":1,"total":2'; done
    ;;
neverread)
    exec sleep 600
    ;;
neverexit)
    trap '' TERM
    read -r request
    event J started ''
    echo "still here" >&2
    while :; do sleep 1; done
    ;;
stderr)
    read -r request
    i=0
    while [ $i -lt 200 ]; do
        printf 'line %03d of diagnostics that fill the error stream well past its kept tail\n' $i >&2
        i=$((i + 1))
    done
    exit 5
    ;;
lingering)
    read -r request
    # A process left behind keeps the output open and writes after the worker itself has ended.
    (sleep 0.3; event J loaded '') &
    exit 0
    ;;
next)
    read -r first
    event J started ''
    read -r second
    event J progress ',"step":9,"total":9'
    event K started ''
    event K done ',"outputPath":"k.png"'
    exit 0
    ;;
serve-once)
    # Finishes its first job with the picture STANDIN_PNG, then ends as soon as the next job arrives.
    read -r request
    job=$(jobOf "$request")
    out=$(outputOf "$request")
    event "$job" started ''
    event "$job" loaded ',"loadMS":1'
    cp "$STANDIN_PNG" "$out"
    event "$job" done ",\"outputPath\":\"$out\""
    read -r next
    exit 0
    ;;
linger-after-done)
    # Finishes its job, then ignores the end of its input.
    trap '' TERM
    read -r request
    job=$(jobOf "$request")
    out=$(outputOf "$request")
    event "$job" started ''
    cp "$STANDIN_PNG" "$out"
    event "$job" done ",\"outputPath\":\"$out\""
    while :; do sleep 1; done
    ;;
load-error)
    read -r request
    job=$(jobOf "$request")
    event "$job" started ''
    event "$job" error ',"message":"The transformer weights could not be read"'
    exit 1
    ;;
done-missing)
    read -r request
    job=$(jobOf "$request")
    event "$job" started ''
    event "$job" done ",\"outputPath\":\"$(outputOf "$request")\""
    read -r next
    exit 0
    ;;
oom-error)
    # Runs short of memory in its first step, as libtorch reports it: its stack frames in the text.
    read -r request
    job=$(jobOf "$request")
    event "$job" started ''
    event "$job" loaded ',"loadMS":1'
    event "$job" progress ',"step":1,"total":4'
    event "$job" error ',"code":"out_of_memory","message":"Error: [enforce fail at alloc_cpu.cpp:75] err == 0. DefaultCPUAllocator: can'"'"'t allocate memory: you tried to allocate 67108864 bytes. Error code 12 (Cannot allocate memory)\nframe #0: <unknown function> + 0x4c062 (0x7f7e5eda7062 in /lib/x86_64-linux-gnu/libc10.so)\nframe #1: c10::alloc_cpu(unsigned long) + 0x5e (0x7f7e5eda1a3e in /lib/x86_64-linux-gnu/libc10.so)\n"'
    exit 1
    ;;
stack-error)
    # A libtorch check that fails, its text followed by where it was raised and the stack frames.
    read -r request
    job=$(jobOf "$request")
    event "$job" started ''
    event "$job" loaded ',"loadMS":1'
    event "$job" error ',"message":"Error: shape [3] is invalid for input of size 2\nException raised from infer_size_impl at ../aten/src/ATen/InferSize.h:84 (most recent call first):\nframe #0: c10::Error::Error(c10::SourceLocation, std::string) + 0x8c (0x7f0 in /lib/x86_64-linux-gnu/libc10.so)\n"'
    exit 1
    ;;
busy)
    # Works on without a word: it uses the processor and sends nothing after "started".
    read -r request
    event "$(jobOf "$request")" started ''
    while :; do :; done
    ;;
silent)
    read -r request
    event "$(jobOf "$request")" started ''
    exec sleep 600
    ;;
deaf)
    # Ignores cancel lines and the end of its input.
    trap '' TERM
    read -r request
    event "$(jobOf "$request")" started ''
    while :; do sleep 1; done
    ;;
huge)
    read -r request
    event "$(jobOf "$request")" started ''
    head -c 104857600 /dev/zero | tr '\0' 'a'
    sleep 600
    ;;
echo)
    read -r request
    printf '%s\n' "$request" >&2
    event J error ",\"message\":\"args: $*; variables: $(env | sort | tr '\n' ' ')\""
    exit 1
    ;;
esac
exit 9
