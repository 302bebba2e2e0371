#!/usr/bin/python3
"""The owner's page under a local user's slow connections, in headless
Chromium over DevTools (the Browser of web_browser.py). Run by the system
tests on a running system:

  web_attack.py --url URL --data STATE_DIR --link-tool PATH --sup PATH --conf FILE --seconds N

Signs in, then, while four connections post to chat.php announcing 60 MB
each and sending a byte every few seconds, and 64 more read static files
and hold their connections (each reconnecting when it is cut), loads the
page and chats again and again for N seconds. Every request of the owner's
page must be answered within 2 s, and the supervisor must restart nothing.
Prints one line per step; exit code 0 when all passed.
"""
import argparse
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_browser import App, Browser, echo_reply, fail, step, wait_for  # noqa: E402

OWNER_LIMIT_MS = 2000
SLOW_POSTS = 4
SLOW_READERS = 64
ANNOUNCED = 60 * 1000 * 1000


class Attack:
    """Connections that move a byte now and then, reconnecting when cut."""

    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.address = (parts.hostname, parts.port)
        self.host = parts.netloc
        self.stop = threading.Event()
        self.connections = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.slow_post, daemon=True) for _ in range(SLOW_POSTS)]
        self.threads += [threading.Thread(target=self.slow_reader, args=(n,), daemon=True)
                         for n in range(SLOW_READERS)]

    def start(self):
        for t in self.threads:
            t.start()

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=10)

    def connect(self, window=0):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if window:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
        s.settimeout(5)
        try:
            s.connect(self.address)
        except OSError:
            s.close()
            return None
        with self.lock:
            self.connections += 1
        return s

    def slow_post(self):
        head = ("POST /chat.php HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                "Content-Length: %d\r\n\r\n{" % (self.host, ANNOUNCED)).encode()
        while not self.stop.is_set():
            s = self.connect()
            if s is None:
                self.stop.wait(0.2)
                continue
            try:
                s.sendall(head)
                while not self.stop.wait(3):
                    s.sendall(b" ")
            except OSError:
                pass
            finally:
                s.close()

    def slow_reader(self, n):
        # Many answers asked for at once and taken a byte at a time keep the
        # server writing to a client that hardly reads.
        path = "/app.js" if n % 2 else "/style.css"
        requests = ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, self.host)).encode() * 500
        while not self.stop.is_set():
            s = self.connect(window=4096)
            if s is None:
                self.stop.wait(0.2)
                continue
            try:
                s.sendall(requests)
                hangup = select.poll()
                hangup.register(s, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
                while not self.stop.wait(2) and not hangup.poll(0):
                    s.recv(1)
            except OSError:
                pass
            finally:
                s.close()


# The page's requests so far: what each was and how long it took.
TIMINGS = """[...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')]
  .map(e => ({name: e.name, ms: Math.round(e.duration), status: e.responseStatus || 0}))"""

SEND = """(() => {
  document.getElementById('message').value = %s;
  document.getElementById('send').requestSubmit();
  return true;
})()"""


def owner_round(browser, app, n):
    """One page load and one chat; the slowest request's time."""
    browser.goto(app.url)
    if not browser.js("!!document.getElementById('send')"):
        fail("round %d: the owner's page came without the chat form: %s"
             % (n, browser.js("document.body.innerText.slice(0, 200)")))
    message = "owner round %d" % n
    browser.js(SEND % json.dumps(message))
    last = "(document.getElementById('log').lastElementChild || {}).textContent"
    wait_for("the reply to " + repr(message),
             lambda: browser.js(last) == echo_reply(message)
             and not browser.js("document.getElementById('send-button').disabled"), deadline_s=30,
             detail=lambda: browser.js("document.getElementById('s').textContent"))
    timings = browser.js(TIMINGS)
    slow = [t for t in timings if t["ms"] > OWNER_LIMIT_MS or t["status"] >= 500]
    if slow:
        fail("round %d: requests of the owner's page took over %d ms or failed: %s" % (n, OWNER_LIMIT_MS, slow))
    return max(t["ms"] for t in timings), len(timings)


def restarts(app):
    out = app_status(app)
    counts = {}
    for line in out.splitlines()[1:]:
        cols = line.split()
        if len(cols) >= 5 and cols[4].isdigit():
            counts[cols[0]] = int(cols[4])
    return counts


def app_status(app):
    out = subprocess.run([app.args.sup, "ctl", "status", "--config", app.args.conf],
                         capture_output=True, text=True).stdout
    return out[out.find("service "):] if "service " in out else ""


def main():
    parser = argparse.ArgumentParser()
    for name in ("--url", "--data", "--link-tool", "--sup", "--conf", "--seconds"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    app = App(args)
    before = restarts(app)
    if len(before) != 4:
        fail("the supervisor does not list the four services: " + app_status(app))
    profile = tempfile.mkdtemp(prefix="velmora-chromium.")
    browser = None
    attack = Attack(app.url)
    try:
        browser = Browser(profile)
        browser.goto(app.link())
        if not browser.js("!!document.getElementById('send')"):
            fail("the sign-in link did not open the chat")
        step("the owner is signed in")
        attack.start()
        # The slow posts are on their way before the owner's first request.
        time.sleep(2)
        end = time.monotonic() + float(args.seconds)
        rounds = 0
        slowest = 0
        requests = 0
        while time.monotonic() < end or rounds < 2:
            rounds += 1
            ms, count = owner_round(browser, app, rounds)
            slowest = max(slowest, ms)
            requests += count
        step("%d page loads and chats (%d requests, the slowest %d ms) beside %d connections of the attack"
             % (rounds, requests, slowest, attack.connections))
        after = restarts(app)
        if after != before:
            fail("the supervisor restarted services: %s before, %s after\n%s" % (before, after, app_status(app)))
        step("the supervisor restarted nothing")
    finally:
        attack.finish()
        if browser:
            browser.close()
        shutil.rmtree(profile, ignore_errors=True)
    print("all passed", flush=True)


if __name__ == "__main__":
    socket.setdefaulttimeout(60)
    main()
