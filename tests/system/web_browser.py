#!/usr/bin/python3
"""The demo web app in a real browser: headless Chromium driven over the
DevTools protocol on loopback. Run by the system tests on a running system:

  web_browser.py --url URL --data STATE_DIR --link-tool PATH --sup PATH --conf FILE

Signs in with a one-time link, chats (the reply streams into view, a long
chat scrolls, Send is off while a reply is pending), reloads and sees the
history, then checks that another site's posts and another user's posts are
refused and queue nothing, and that a stopped agent and a stopped PHP side
are told in words. Prints one line per step; exit code 0 when all passed.
"""
import argparse
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

import websocket

DEADLINE_S = 60
AGENT_DOWN = "the agent is not running: start it with scripts/velmora.sh up"
PHP_DOWN = "the web app's PHP backend is not running"
BRACKETS = "Pick [A] or [B], read [Docs](https://example.org), [Click] here"


def fail(what):
    print("FAIL: " + what, flush=True)
    sys.exit(1)


def wait_for(what, cond, deadline_s=DEADLINE_S, interval_s=0.1, detail=None):
    end = time.monotonic() + deadline_s
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > end:
            fail("timed out waiting for " + what + (" (%s)" % detail() if detail else ""))
        time.sleep(interval_s)


def echo_reply(message):
    return "Hello from the example agent.\nYou said: " + message + "\n"


class Browser:
    """One Chromium with one page, and the calls of the protocol used here."""

    def __init__(self, profile):
        self.proc = subprocess.Popen(
            ["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
             "--user-data-dir=" + profile, "--window-size=800,600", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        port_file = os.path.join(profile, "DevToolsActivePort")
        # A cold start on a loaded machine takes a while.
        port = wait_for("the DevTools port", lambda: self._read_port(port_file), deadline_s=120)
        pages = wait_for("a page target", lambda: self._pages(port))
        # No domain is enabled: only answers come back, no stream of events.
        self.ws = websocket.create_connection(pages[0]["webSocketDebuggerUrl"], timeout=2 * DEADLINE_S,
                                              suppress_origin=True)
        self.next_id = 0

    @staticmethod
    def _read_port(path):
        try:
            with open(path) as f:
                first = f.readline().strip()
            return int(first) if first else None
        except (OSError, ValueError):
            return None

    @staticmethod
    def _pages(port):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=5) as r:
                return [t for t in json.load(r) if t.get("type") == "page"]
        except (OSError, ValueError):
            return None

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            try:
                message = json.loads(self.ws.recv())
            except websocket.WebSocketTimeoutException:
                fail("the browser did not answer %s within %d s (was its renderer killed? see dmesg)"
                     % (method, 2 * DEADLINE_S))
            if message.get("id") == self.next_id:
                if "error" in message:
                    fail(method + ": " + json.dumps(message["error"]))
                return message.get("result", {})

    def js(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            fail("script failed: " + expression + ": " + json.dumps(result["exceptionDetails"]))
        return result["result"].get("value")

    def goto(self, url):
        self.call("Page.navigate", url=url)
        self.wait_loaded()

    def wait_loaded(self):
        wait_for("the page to load", lambda: self.js("document.readyState") == "complete")

    def close(self):
        try:
            self.ws.close()
        finally:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()


class App:
    def __init__(self, args):
        self.args = args
        self.url = args.url
        self.origin = args.url.rstrip("/")
        self.queue = os.path.join(args.data, "web", "queue")

    def link(self):
        return subprocess.run([self.args.link_tool, self.args.data, self.url], check=True, capture_output=True,
                              text=True).stdout.strip()

    def ctl(self, op, service):
        subprocess.run([self.args.sup, "ctl", op, service, "--config", self.args.conf], check=True,
                       capture_output=True)

    def state(self, service):
        out = subprocess.run([self.args.sup, "ctl", "status", "--config", self.args.conf],
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            cols = line.split()
            if len(cols) >= 2 and cols[0] == service:
                return cols[1]
        return ""

    # "ctl stop" asks the service to stop and answers at once; what the page
    # meets next is the stopped service only once it has ended.
    def stop(self, service):
        self.ctl("stop", service)
        wait_for(service + " to have stopped", lambda: self.state(service) == "stopped")

    def prompts(self):
        return sorted(n for n in os.listdir(self.queue) if "_prompt_" in n or n.endswith("_meta.json"))


def step(text):
    print("ok: " + text, flush=True)


def sign_in(browser, app):
    link = app.link()
    browser.goto(link)
    if browser.js("location.href") != app.url:
        fail("the sign-in link did not lead to the bare address: " + browser.js("location.href"))
    cookies = {c["name"]: c for c in browser.call("Network.getCookies", urls=[app.url])["cookies"]}
    sid = cookies.get("velmora_sid")
    if not sid or not sid["httpOnly"] or sid.get("sameSite") != "Strict":
        fail("the session cookie is not HttpOnly and SameSite=Strict: " + json.dumps(sid))
    if not browser.js("!!document.getElementById('send')"):
        fail("the chat form is missing after the sign-in")
    try:
        urllib.request.urlopen(link, timeout=10)
        fail("a used sign-in link was taken a second time")
    except urllib.error.HTTPError as e:
        if e.code != 403:
            fail("a used sign-in link gave %d" % e.code)
    step("the link signs in once (HttpOnly, SameSite=Strict cookie), then leads to " + app.url)


# Sends one message through the page, watching the reply turn grow; returns
# the states the reply text went through.
SEND = """(async (message) => {
  const log = document.getElementById('log');
  window.__pieces = [];
  const watch = new MutationObserver(() => {
    const last = log.lastElementChild;
    if (last && last.classList.contains('agent')) window.__pieces.push(last.textContent);
  });
  watch.observe(log, {childList: true, subtree: true, characterData: true});
  window.__watch = watch;
  document.getElementById('message').value = message;
  document.getElementById('send').requestSubmit();
  return document.getElementById('send-button').disabled && document.getElementById('message').disabled;
})(%s)"""

IN_VIEW = """(() => {
  const log = document.getElementById('log');
  const box = log.getBoundingClientRect();
  const last = log.lastElementChild.getBoundingClientRect();
  const input = document.getElementById('message').getBoundingClientRect();
  return {long: log.scrollHeight > log.clientHeight + 10,
          last: last.bottom <= box.bottom + 1 && last.bottom > box.top && last.bottom <= innerHeight,
          input: input.bottom <= innerHeight && input.top >= 0};
})()"""


def chat(browser, message, expect_status=""):
    if not browser.js(SEND % json.dumps(message)):
        fail("Send and the input stay enabled while the reply is pending")
    if expect_status:
        shown = lambda: browser.js("document.getElementById('s').textContent") or ""
        wait_for("the status '%s'" % expect_status, lambda: expect_status in shown(),
                 detail=lambda: "the status shown: %r" % shown())
        return None
    wait_for("the reply to " + repr(message),
             lambda: not browser.js("document.getElementById('send-button').disabled"))
    shown = browser.js("document.getElementById('log').lastElementChild.textContent")
    status = browser.js("document.getElementById('s').textContent")
    if shown != echo_reply(message) or status != "":
        fail("reply %r (status %r), expected %r" % (shown, status, echo_reply(message)))
    pieces = browser.js("window.__watch.disconnect(), window.__pieces")
    return pieces


def chat_and_reload(browser, app):
    sent = [BRACKETS]
    pieces = chat(browser, BRACKETS)
    if not pieces or pieces[-1] != echo_reply(BRACKETS):
        fail("the reply did not stream into the turn: %r" % pieces)
    step("the bracket reply arrives byte for byte, in %d piece(s); Send is off while it is pending" % len(pieces))
    for n in range(1, 13):
        message = "message %d: a longer line so that the chat grows past the window" % n
        chat(browser, message)
        sent.append(message)
    view = browser.js(IN_VIEW)
    if not all(view.values()):
        fail("after a long chat the newest text or the input is off-screen: " + json.dumps(view))
    step("a chat of %d exchanges scrolls; the newest reply and the input stay in view" % len(sent))
    browser.call("Page.reload")
    browser.wait_loaded()
    # The chat file keeps a reply without its last line feed.
    turns = browser.js("[...document.querySelectorAll('#log .turn')].map(t => [t.className, t.textContent.trimEnd()])")
    want = []
    for message in sent:
        want += [["turn user", message], ["turn agent", echo_reply(message).rstrip("\n")]]
    if turns[-len(want):] != want:
        fail("after a reload the chat shows %r" % turns[-6:])
    if not browser.js(IN_VIEW)["last"]:
        fail("after a reload the newest reply is off-screen")
    step("a reload shows the chat so far (%d turns) scrolled to the newest" % len(turns))


class AttackerPage(http.server.BaseHTTPRequestHandler):
    target = ""

    def do_GET(self):
        page = """<!doctype html><title>other site</title><body><form id=f method=post
enctype=text/plain action="%(t)schat.php"><input name='{"message":"from a form","x":"' value='"}'></form>
<script>
fetch('%(t)schat.php', {method: 'POST', mode: 'no-cors', credentials: 'include',
  headers: {'Content-Type': 'text/plain'}, body: JSON.stringify({message: 'from another site'})})
  .catch(() => null)
  .then(() => fetch('%(t)sbridge.php', {method: 'POST', mode: 'no-cors', credentials: 'include',
     headers: {'Content-Type': 'text/plain'}, body: JSON.stringify({mode: 'poll', token: 'x'})}))
  .catch(() => null)
  .then(() => { document.title = 'fetched'; document.getElementById('f').submit(); });
</script>""" % {"t": self.target}
        body = page.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def foreign_posts(browser, app):
    if app.prompts():
        fail("the queue is not empty before the refusals: %r" % app.prompts())
    AttackerPage.target = app.url
    server = http.server.ThreadingHTTPServer(("127.0.0.2", 0), AttackerPage)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        browser.call("Page.navigate", url="http://127.0.0.2:%d/" % server.server_address[1])
        wait_for("the other site's form post to be answered",
                 lambda: browser.js("location.href") == app.url + "chat.php"
                 and browser.js("document.readyState") == "complete")
        answer = browser.js("document.body.innerText")
        if "cross-site request refused" not in answer:
            fail("the other site's form post got: " + answer)
    finally:
        server.shutdown()
    step("another site's no-cors fetches and form post are refused (403 cross-site request refused)")

    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    for headers in ([], ["-H", "Origin: " + app.origin]):
        r = subprocess.run(nobody + ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                     "Content-Type: application/json"] + headers +
                           ["-d", '{"message":"from another user"}', app.url + "chat.php"],
                           capture_output=True, text=True)
        if r.stdout != "403":
            fail("another user's post gave %r %r" % (r.stdout, r.stderr))
    secret = os.path.join(app.args.data, "web", "app_secret")
    if os.stat(secret).st_mode & 0o777 != 0o600:
        fail("the secret is not 0600")
    if subprocess.run(nobody + ["cat", secret], capture_output=True).returncode == 0:
        fail("another user can read the secret")
    step("another user's posts are refused (403) and the secret is 0600")
    if app.prompts():
        fail("refused posts queued: %r" % app.prompts())
    step("the queue folder stayed empty")


def stopped_parts(browser, app):
    browser.goto(app.url)
    app.stop("velmora_claude")
    chat(browser, "are you there?", expect_status=AGENT_DOWN)
    step("a stopped agent is told in words")
    app.ctl("start", "velmora_claude")
    wait_for("the queued message to be answered once the agent is back",
             lambda: browser.js("document.getElementById('log').lastElementChild.textContent")
             == echo_reply("are you there?") and not browser.js("document.getElementById('send-button').disabled"))
    step("the reply arrives once the agent runs again")
    app.stop("php-fpm")
    chat(browser, "and now?", expect_status=PHP_DOWN)
    if browser.js("document.getElementById('send-button').disabled"):
        fail("Send stays off after the failure")
    step("a stopped PHP side is told in words")
    app.ctl("start", "php-fpm")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--url", "--data", "--link-tool", "--sup", "--conf"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    app = App(args)
    profile = tempfile.mkdtemp(prefix="velmora-chromium.")
    browser = None
    try:
        browser = Browser(profile)
        sign_in(browser, app)
        chat_and_reload(browser, app)
        foreign_posts(browser, app)
        stopped_parts(browser, app)
    finally:
        if browser:
            browser.close()
        shutil.rmtree(profile, ignore_errors=True)
    print("all passed", flush=True)


if __name__ == "__main__":
    socket.setdefaulttimeout(DEADLINE_S)
    main()
