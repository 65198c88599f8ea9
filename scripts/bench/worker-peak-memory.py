#!/usr/bin/env python3
# The real lumagen worker's peak memory over whole 512 x 512 jobs, under /usr/bin/time -v: the
# worker runs JOBS jobs of MODEL_FOLDER (the first a request, the others "next" lines of the same
# worker, as the application reuses a loaded model) and the script prints the time of each step,
# the jobs' own figures, /usr/bin/time's maximum resident set size, and the largest resident set it
# saw in each phase of the run (/proc/PID/status every 0.1 s: VmRSS with its anonymous and file
# parts, the phase from the worker's "phase:" lines and its last progress event).
#
#   python3 scripts/bench/worker-peak-memory.py LUMAGEN MODEL_FOLDER FAMILY STEPS OUT [JOBS=1]
#
# FAMILY is z-image-turbo or flux2-klein-4b. WORKER_PEAK_THREADS (default 3) sets the worker's
# threads, WORKER_PEAK_CORES (default 0-14) the cores it runs on, under nice -n 5; OUT keeps the
# worker's standard error, the samples and the images. Full-size random folders of the released
# shapes come from the benchmarks: lumagen_zimage_bench DIR and lumagen_klein_bench DIR write one
# into DIR on their first run (stop them once "written" shows). The worker takes such a folder on
# its production road when its tokenizer is the real one: hard-link text_encoder, transformer and vae
# into a folder of their own and put the tokenizer.json (Z-Image; klein also tokenizer_config.json
# beside the written chat_template.jinja) of scripts/fetch-test-tokenizer.sh into its tokenizer/.
import json
import os
import subprocess
import sys
import threading
import time

if len(sys.argv) < 6:
    sys.exit(__doc__ or "usage: worker-peak-memory.py LUMAGEN MODEL_FOLDER FAMILY STEPS OUT [JOBS]")
lumagen, model, family, steps, out = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
jobs = int(sys.argv[6]) if len(sys.argv) > 6 else 1
os.makedirs(out, exist_ok=True)
environment = {"HOME": out, "TMPDIR": out, "PATH": os.environ["PATH"],
               "VARDEL_WORKER_THREADS": os.environ.get("WORKER_PEAK_THREADS", "3"),
               "VARDEL_WORKER_MLX_METRICS": "1", "VARDEL_WORKER_IDLE_MS": "60000",
               "VARDEL_WORKER_PARENT_GRACE_MS": "60000"}
request = {"version": 2, "jobID": "j0", "family": family, "modelDirectory": model, "quantize": 4,
           "prompt": "a lighthouse at dusk, oil painting, warm light", "seed": 7, "width": 512, "height": 512,
           "steps": steps, "outputPath": os.path.join(out, "j0.png"), "cacheLimitMB": 0, "reuse": True}
command = ["nice", "-n", "5", "taskset", "-c", os.environ.get("WORKER_PEAK_CORES", "0-14"), "/usr/bin/time", "-v",
           lumagen]
standard_error = open(os.path.join(out, "stderr"), "w", buffering=1)
process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=standard_error,
                           env=environment, text=True)
start = time.time()
last_progress = ["start"]
samples = []


def worker_pid():
    # The worker is /usr/bin/time's child (nice and taskset exec what they run).
    try:
        for child in open(f"/proc/{process.pid}/task/{process.pid}/children").read().split():
            if open(f"/proc/{child}/comm").read().strip().startswith("lumagen"):
                return child
    except OSError:
        pass
    return None


def phase():
    try:
        lines = open(os.path.join(out, "stderr")).read().splitlines()
    except OSError:
        lines = []
    phases = [line[len("phase: "):] for line in lines if line.startswith("phase: ")]
    return (phases[-1] if phases else "start") + "/" + last_progress[0]


def sample():
    pid = None
    while process.poll() is None:
        pid = pid or worker_pid()
        if pid:
            try:
                status = {}
                for line in open(f"/proc/{pid}/status"):
                    key, _, value = line.partition(":")
                    if key in ("VmRSS", "RssAnon", "RssFile"):
                        status[key] = int(value.split()[0])
                if len(status) == 3:
                    samples.append((time.time() - start, phase(), status))
            except OSError:
                pass
        time.sleep(0.1)


sampler = threading.Thread(target=sample, daemon=True)
sampler.start()
process.stdin.write(json.dumps(request) + "\n")
process.stdin.flush()
events = []
remaining = jobs
for line in process.stdout:
    try:
        event = json.loads(line)
    except ValueError:
        continue
    event["_t"] = time.time() - start
    events.append(event)
    kind = event.get("event")
    if kind == "progress":
        last_progress[0] = f"step{event.get('step')}"
    elif kind in ("done", "error", "cancelled"):
        remaining -= 1
        if remaining <= 0 or kind != "done":
            break
        following = dict(request, jobID=f"j{jobs - remaining}", seed=7 + jobs - remaining,
                         outputPath=os.path.join(out, f"j{jobs - remaining}.png"))
        process.stdin.write(json.dumps({"type": "next", "request": following}) + "\n")
        process.stdin.flush()
process.stdin.close()
process.wait()
sampler.join(1)
standard_error.close()
json.dump(samples, open(os.path.join(out, "samples.json"), "w"))

for job in dict.fromkeys(e.get("jobID") for e in events):
    previous, seconds, done = None, [], None
    for e in events:
        if e.get("jobID") != job:
            continue
        if e.get("event") == "loaded":
            previous = e["_t"]
        elif e.get("event") == "progress" and previous is not None:
            seconds.append(round(e["_t"] - previous, 2))
            previous = e["_t"]
        elif e.get("event") in ("done", "error", "cancelled"):
            done = {k: v for k, v in e.items() if not k.startswith("_")}
    print(f"job {job}: seconds to each step (the first with the prompt) {seconds}; {json.dumps(done)}")
timed = []  # /usr/bin/time's maximum resident set, in KiB
for line in open(os.path.join(out, "stderr")).read().splitlines():
    if "Maximum resident" in line or "Elapsed" in line or "Exit status" in line:
        print(line.strip())
    if "Maximum resident" in line:
        timed.append(int(line.split(":")[1]))
largest = {}
for t, name, status in samples:
    if name not in largest or status["VmRSS"] > largest[name][1]["VmRSS"]:
        largest[name] = (t, status)
gib = 1 << 20  # KiB in a GiB
for name, (t, status) in largest.items():
    print(f"  {name:16s} at {t:6.1f} s: VmRSS {status['VmRSS'] / gib:.2f} GiB "
          f"(anonymous {status['RssAnon'] / gib:.2f}, file {status['RssFile'] / gib:.2f})")
# The kernel's high-water mark, which /usr/bin/time reports, is raised only at some events: a peak
# given back by madvise before the next of them can stay below it. The largest sample is a lower
# bound of the true peak, as time's figure is; the larger of the two is the run's peak.
if samples:
    peak = max([status["VmRSS"] for _, _, status in samples] + timed)
    print(f"peak resident: {peak} kB = {peak / gib:.2f} GiB (the larger of time's maximum and the samples)")
