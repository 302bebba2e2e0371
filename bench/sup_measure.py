#!/usr/bin/env python3
"""Measurements of bench/supervisor.sh, read from /proc.

  sup_measure.py run PLAN.json   idle CPU, wake-ups, PSS, restart latency and
                                 status time of every supervisor in the plan;
                                 prints one table
  sup_measure.py kill EXE PID... stops the process trees under the PIDs and
                                 every process running EXE (the service copy)

A supervisor's own processes are its process tree less the services, which
are the processes whose name is the service program's ("benchsvc"). The plan
(written by supervisor.sh) names each supervisor's root pid, the commands of
its status query and those that switch it to the 1 s restart delay.
"""

import json
import math
import os
import random
import signal
import statistics
import subprocess
import sys
import time

SERVICE_COMM = "benchsvc"


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def children(pid):
    kids = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return kids
    for tid in tasks:
        kids += [int(p) for p in read(f"/proc/{pid}/task/{tid}/children").split()]
    return kids


def comm(pid):
    return read(f"/proc/{pid}/comm").strip()


def stat_fields(pid):
    text = read(f"/proc/{pid}/stat")
    close = text.rfind(")")
    return text[close + 2:].split() if close >= 0 else []


def start_ticks(pid):
    f = stat_fields(pid)
    return int(f[19]) if len(f) > 19 else 0


def parent(pid):
    f = stat_fields(pid)
    return int(f[1]) if len(f) > 1 else 0


def tree(root):
    seen, todo = [], [root]
    while todo:
        pid = todo.pop()
        if pid in seen or not os.path.exists(f"/proc/{pid}"):
            continue
        seen.append(pid)
        todo += children(pid)
    return seen


def split_tree(root):
    """(supervisor pids, service pids) under root."""
    own, services = [], []
    for pid in tree(root):
        (services if comm(pid) == SERVICE_COMM else own).append(pid)
    return own, services


def per_task(pid, reader):
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0
    for tid in tasks:
        total += reader(f"/proc/{pid}/task/{tid}")
    return total


def cpu_ns(pid):
    # Time on a CPU in nanoseconds; finer than utime+stime's clock ticks.
    def one(base):
        words = read(base + "/schedstat").split()
        return int(words[0]) if words else 0
    return per_task(pid, one)


def switches(pid):
    def one(base):
        n = 0
        for line in read(base + "/status").splitlines():
            if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                n += int(line.split()[1])
        return n
    return per_task(pid, one)


def pss_kb(pid):
    for line in read(f"/proc/{pid}/smaps_rollup").splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    return 0


def load():
    return " ".join(read("/proc/loadavg").split()[:3])


def cpu_times():
    """(busy, all) jiffies of the whole machine."""
    words = [int(w) for w in read("/proc/stat").split("\n", 1)[0].split()[1:]]
    idle = words[3] + (words[4] if len(words) > 4 else 0)
    return sum(words) - idle, sum(words)


# ---- phases ---------------------------------------------------------------------


def wait_services(tool, want, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        own, services = split_tree(tool["root"])
        if len(services) == want:
            return own, services
        time.sleep(0.2)
    raise SystemExit(f"{tool['name']}: {len(services)} of {want} services up after {seconds} s")


def idle(tools, seconds):
    """CPU ms, context switches and the process count of each, all at once."""
    sets = {t["name"]: split_tree(t["root"]) for t in tools}
    before = {n: (sum(map(cpu_ns, s[0])), sum(map(switches, s[0]))) for n, s in sets.items()}
    time.sleep(seconds)
    result = {}
    for t in tools:
        own, services = sets[t["name"]]
        now_own, now_services = split_tree(t["root"])
        changed = sorted(now_own) != sorted(own) or sorted(now_services) != sorted(services)
        cpu = (sum(map(cpu_ns, own)) - before[t["name"]][0]) / 1e6
        ctx = sum(map(switches, own)) - before[t["name"]][1]
        result[t["name"]] = {"cpu_ms": cpu, "ctx": ctx, "procs": len(own), "changed": changed}
    return result


def new_service(parent_pid, old, timeout=15.0):
    """Waits for a service process under parent_pid that is not in old."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for pid in children(parent_pid):
            if pid not in old and comm(pid) == SERVICE_COMM:
                return pid
        time.sleep(0.0002)
    return None


def kill_and_wait(victim):
    """Kills a service with SIGKILL; (ms until its successor is up, its pid)."""
    up = parent(victim)
    old = set(children(up))
    t0 = time.perf_counter()
    os.kill(victim, signal.SIGKILL)
    pid = new_service(up, old)
    return ((time.perf_counter() - t0) * 1000 if pid else None), pid


def restarts(tool, kills, young):
    """Latencies of kills; with young, each measured kill hits a service that
    was started a moment ago (the minimum delay between two starts applies)."""
    samples, lost = [], 0
    for _ in range(kills):
        _, services = split_tree(tool["root"])
        victim = min(services, key=start_ticks)
        if young:
            _, victim = kill_and_wait(victim)
            if victim is None:
                lost += 1
                continue
        ms, _ = kill_and_wait(victim)
        if ms is None:
            lost += 1
        else:
            samples.append(ms)
        # A random gap, so kills fall anywhere in a supervisor's own timer cycle.
        time.sleep(random.uniform(0.3, 1.3))
    return samples, lost


def status_ms(tool, runs):
    def once():
        t0 = time.perf_counter()
        codes = [subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL).returncode for cmd in tool["status"]]
        return (time.perf_counter() - t0) * 1000, codes
    _, codes = once()
    times = [once()[0] for _ in range(runs)]
    return statistics.median(times), any(codes)


def p95(values):
    s = sorted(values)
    return s[max(0, math.ceil(0.95 * len(s)) - 1)]


# ---- the table --------------------------------------------------------------------


def cell_restart(r):
    if not r["samples"]:
        return "n/a"
    text = f"{statistics.median(r['samples']):.1f} / {p95(r['samples']):.1f}"
    return text + (f" ({r['lost']} lost)" if r["lost"] else "")


def verdict(ok):
    return "met" if ok else "MISSED"


def print_table(plan, rows):
    secs = plan["idle_seconds"]
    head = ["supervisor", "procs", f"idle CPU ms/{secs}s", "CPU %", f"wake-ups/{secs}s", "wake/s",
            "PSS KiB", "restart none ms med/p95", "restart 1s ms med/p95", "status ms"]
    lines = []
    for name, r in rows.items():
        lines.append([name + ("*" if r["changed"] else ""), str(r["procs"]), f"{r['cpu_ms']:.1f}", f"{100 * r['cpu_ms'] / (secs * 1000):.4f}",
                      str(r["ctx"]), f"{r['ctx'] / secs:.1f}", str(r["pss"]), cell_restart(r["none"]),
                      cell_restart(r["1s"]), f"{r['status']:.2f}" + ("!" if r["status_failed"] else "")])
    vlm, sd = rows.get("vlmsupervisor"), rows.get("supervisord")
    if vlm and sd:
        lines.append(["target (vlmsupervisor)", "", "", "", "", "", f"<= {sd['pss'] / 10:.0f}",
                      "p95 < 50", "", f"<= {sd['status'] / 10:.2f}"])
    widths = [max(len(row[i]) for row in [head] + lines) for i in range(len(head))]
    fmt = lambda row: "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(row, widths)))
    print(fmt(head))
    print("  ".join("-" * w for w in widths))
    for row in lines:
        print(fmt(row))
    print("(restart: ms from the kill -9 to the new service process; '!' after a status figure: the query"
          " exited non-zero; 'lost': no new service within 15 s; '*' after a name: its processes changed"
          " during the idle period)")
    if vlm and sd:
        ratio = sd["status"] / vlm["status"] if vlm["status"] else 0
        none = vlm["none"]["samples"]
        print(f"PSS: {vlm['pss']} KiB = {vlm['pss'] / sd['pss']:.3f} of supervisord's {sd['pss']} KiB"
              f" (target <= 0.1): {verdict(vlm['pss'] * 10 <= sd['pss'])}")
        print(f"status: {vlm['status']:.2f} ms vs supervisorctl {sd['status']:.2f} ms = {ratio:.1f}x faster"
              f" (target >= 10x): {verdict(ratio >= 10)}")
        if none:
            print(f"restart detection, no delay: median {statistics.median(none):.1f} ms, p95 {p95(none):.1f} ms"
                  f" (target < 50 ms): {verdict(p95(none) < 50 and not vlm['none']['lost'])}")


def run(plan_path):
    with open(plan_path) as f:
        plan = json.load(f)
    tools, want = plan["tools"], plan["services"]
    for t in tools:
        wait_services(t, want)
    time.sleep(plan.get("settle_seconds", 5))
    load_before = load()
    print(f"idle period: {plan['idle_seconds']} s, all {len(tools)} supervisors at once;"
          f" load average before: {load_before}", flush=True)
    busy0, all0 = cpu_times()
    rows = idle(tools, plan["idle_seconds"])
    busy1, all1 = cpu_times()
    for t in tools:
        own, _ = split_tree(t["root"])
        rows[t["name"]]["pss"] = sum(map(pss_kb, own))
    print(f"load average after the idle period: {load()}; whole machine {100 * (busy1 - busy0) / max(1, all1 - all0):.0f}%"
          f" busy during it", flush=True)
    for t in tools:
        row = rows[t["name"]]
        print(f"{t['name']}: restarts, no delay ...", flush=True)
        s, lost = restarts(t, plan["kills"], young=False)
        row["none"] = {"samples": s, "lost": lost}
        for cmd in t.get("prepare_1s", []):
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        if t.get("prepare_1s"):
            time.sleep(1)
        wait_services(t, want)
        print(f"{t['name']}: restarts, 1 s minimum delay ...", flush=True)
        s, lost = restarts(t, plan["kills"], young=True)
        row["1s"] = {"samples": s, "lost": lost}
        wait_services(t, want)
        row["status"], row["status_failed"] = status_ms(t, plan["status_runs"])
    print(f"load average at the end: {load()}")
    print()
    print_table(plan, rows)


def kill(exe, roots):
    pids = []
    for root in roots:
        pids += tree(root)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGSTOP)
        except OSError:
            pass
    for root in roots:
        pids += [p for p in tree(root) if p not in pids]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == exe:
                    pids.append(int(entry))
            except OSError:
                pass
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "run":
        run(sys.argv[2])
    elif len(sys.argv) >= 3 and sys.argv[1] == "kill":
        kill(sys.argv[2], [int(p) for p in sys.argv[3:]])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
