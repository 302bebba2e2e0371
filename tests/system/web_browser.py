#!/usr/bin/python3
"""The demo web app in a real browser: headless Chromium driven over the
DevTools protocol on loopback. Run by the system tests on a running system:

  web_browser.py --url URL --data STATE_DIR --link-tool PATH --sup PATH --conf FILE

Signs in with a one-time link, chats (the reply streams into view, a long
chat scrolls, Send is off while a reply is pending), reloads and sees the
history, then checks that another site's posts and another user's posts are
refused and queue nothing, that a page of another port cannot frame the app,
and that a stopped agent (its prompt withdrawn, or told running once the
loop has taken it) and a stopped PHP side are told in words, readable in a
1024x700 window. Prints one line per step; exit code 0 when all passed.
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
WITHDRAWN = "the message was not sent and is back in the input"
TAKEN = "the prompt is running: the agent took it before it stopped"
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
        # Its singleton folder goes to $TMPDIR and stays there once the
        # browser is killed: inside the profile it goes with the profile.
        tmp = os.path.join(profile, "tmp")
        os.mkdir(tmp, 0o700)
        self.proc = subprocess.Popen(
            ["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
             "--user-data-dir=" + profile, "--window-size=1024,700", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
            env=dict(os.environ, TMPDIR=tmp))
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
        message = self.try_call(method, **params)
        if "error" in message:
            fail(method + ": " + json.dumps(message["error"]))
        return message.get("result", {})

    # The whole answer, an error included.
    def try_call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            try:
                message = json.loads(self.ws.recv())
            except websocket.WebSocketTimeoutException:
                fail("the browser did not answer %s within %d s (was its renderer killed? see dmesg)"
                     % (method, 2 * DEADLINE_S))
            if message.get("id") == self.next_id:
                return message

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

    def replies(self):
        return sorted(os.listdir(os.path.join(self.args.data, "web", "responses")))

    def history(self):
        try:
            with open(os.path.join(self.args.data, "web", "projects", "demo", "chat_welcome.json")) as f:
                return f.read()
        except OSError:
            return ""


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


class OtherSite(http.server.BaseHTTPRequestHandler):
    """Another site's one page, the class's `page`."""
    page = ""

    def do_GET(self):
        body = self.page.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def other_site(host, page):
    OtherSite.page = page
    server = http.server.ThreadingHTTPServer((host, 0), OtherSite)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


ATTACKER = """<!doctype html><title>other site</title><body><form id=f method=post
enctype=text/plain action="%(t)schat.php"><input name='{"message":"from a form","x":"' value='"}'></form>
<script>
fetch('%(t)schat.php', {method: 'POST', mode: 'no-cors', credentials: 'include',
  headers: {'Content-Type': 'text/plain'}, body: JSON.stringify({message: 'from another site'})})
  .catch(() => null)
  .then(() => fetch('%(t)sbridge.php', {method: 'POST', mode: 'no-cors', credentials: 'include',
     headers: {'Content-Type': 'text/plain'}, body: JSON.stringify({mode: 'poll', token: 'x'})}))
  .catch(() => null)
  .then(() => { document.title = 'fetched'; document.getElementById('f').submit(); });
</script>"""

FRAMING = ("<!doctype html><title>framing</title><iframe id=f src='%s' width=900 height=500 "
           "onload=\"document.title = 'loaded'\"></iframe>")


# Another user (nobody, only system programs) posts without a session and
# tries to read the secret.
def another_users_posts(app, secret):
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    for headers in ([], ["-H", "Origin: " + app.origin]):
        r = subprocess.run(nobody + ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                     "Content-Type: application/json"] + headers +
                           ["-d", '{"message":"from another user"}', app.url + "chat.php"],
                           capture_output=True, text=True)
        if r.stdout != "403":
            fail("another user's post gave %r %r" % (r.stdout, r.stderr))
    if subprocess.run(nobody + ["cat", secret], capture_output=True).returncode == 0:
        fail("another user can read the secret")
    step("another user's posts are refused (403) and the secret is 0600")


def foreign_posts(browser, app):
    if app.prompts():
        fail("the queue is not empty before the refusals: %r" % app.prompts())
    server = other_site("127.0.0.2", ATTACKER % {"t": app.url})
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

    secret = os.path.join(app.args.data, "web", "app_secret")
    if os.stat(secret).st_mode & 0o777 != 0o600:
        fail("the secret is not 0600")
    if os.geteuid() != 0:
        step("the secret is 0600; another user's posts not tried (that needs root)")
    else:
        another_users_posts(app, secret)
    if app.prompts():
        fail("refused posts queued: %r" % app.prompts())
    step("the queue folder stayed empty")


# The status line whole in the window: inside the viewport, not clipped
# sideways, and on top where it stands.
READABLE = """(() => {
  const s = document.getElementById('s');
  const r = s.getBoundingClientRect();
  const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return {inside: r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth,
          whole: s.scrollWidth <= s.clientWidth + 1 && s.scrollHeight <= s.clientHeight + 1,
          on_top: top === s || s.contains(top), size: [innerWidth, innerHeight]};
})()"""


def status_text(browser):
    return browser.js("document.getElementById('s').textContent") or ""


def last_turn(browser):
    return browser.js("(document.getElementById('log').lastElementChild || {}).textContent")


def withdrawn_prompt(browser, app):
    browser.goto(app.url)
    app.stop("velmora_claude")
    started = time.monotonic()
    if not browser.js(SEND % json.dumps("are you there?")):
        fail("Send and the input stay enabled while the reply is pending")
    # The poll says agent_running:false on its first answer; a few seconds
    # (the grace for a loop being restarted) and the prompt is withdrawn.
    wait_for("the page to withdraw the prompt", lambda: WITHDRAWN in status_text(browser), deadline_s=10,
             detail=lambda: "the status shown: %r" % status_text(browser))
    if AGENT_DOWN not in status_text(browser):
        fail("the withdrawal does not say the agent is not running: %r" % status_text(browser))
    # Only the command that works as printed from the clone (up starts what is missing).
    if "vlmsupervisor" in status_text(browser):
        fail("the hint names a command that is not found from the clone: %r" % status_text(browser))
    took = time.monotonic() - started
    if app.prompts():
        fail("the withdrawn prompt is still queued: %r" % app.prompts())
    if browser.js("document.getElementById('message').value") != "are you there?" \
            or browser.js("document.getElementById('send-button').disabled"):
        fail("the withdrawn message is not back in an enabled input")
    if last_turn(browser) in ("are you there?", ""):
        fail("the withdrawn message still stands in the chat")
    view = browser.js(READABLE)
    if not (view["inside"] and view["whole"] and view["on_top"]):
        fail("the error is not readable in the window: " + json.dumps(view))
    step("a stopped agent is told in words after %.1f s, the prompt withdrawn, the error readable at %dx%d"
         % (took, view["size"][0], view["size"][1]))


def taken_prompt(browser, app):
    browser.js("document.getElementById('message').value = ''")
    if not browser.js(SEND % json.dumps("taken before the stop")):
        fail("Send and the input stay enabled while the reply is pending")
    # Taken well within the page's two seconds of grace before it withdraws.
    prompt = wait_for("the prompt file", lambda: [n for n in app.prompts() if "_prompt_" in n],
                      interval_s=0.01)[0]
    token = prompt[len("claude_prompt_"):-len(".txt")]
    # What the loop does when it takes a request: the request files go, the
    # empty reply file comes.
    for name in (prompt, token + "_meta.json"):
        os.unlink(os.path.join(app.queue, name))
    replies = os.path.join(app.args.data, "web", "responses")
    open(os.path.join(replies, token + ".out"), "w").close()
    wait_for("the page to say the prompt is running", lambda: TAKEN in status_text(browser), deadline_s=10,
             detail=lambda: "the status shown: %r" % status_text(browser))
    with open(os.path.join(replies, token + ".out"), "w") as f:
        f.write("finished once the agent was back\n")
    open(os.path.join(replies, token + ".done"), "w").close()
    wait_for("the taken prompt's reply", lambda: not browser.js("document.getElementById('send-button').disabled"))
    if last_turn(browser) != "finished once the agent was back\n" or status_text(browser) != "":
        fail("the taken prompt ended with %r (status %r)" % (last_turn(browser), status_text(browser)))
    step("a prompt the loop had taken is told running, and its reply still arrives")


def stopped_parts(browser, app):
    withdrawn_prompt(browser, app)
    taken_prompt(browser, app)
    app.ctl("start", "velmora_claude")
    wait_for("velmora_claude to run again", lambda: app.state("velmora_claude") == "running")
    # The loop takes prompts in the order of their names, oldest first: a
    # withdrawn one left behind would be answered before this one.
    chat(browser, "and after the restart?")
    if "are you there?" in app.history():
        fail("the withdrawn prompt ran once the agent was back")
    if app.replies():
        fail("reply files are left: %r" % app.replies())
    step("once the agent is back it answers the next message and never the withdrawn one")
    app.stop("php-fpm")
    chat(browser, "and now?", expect_status=PHP_DOWN)
    if browser.js("document.getElementById('send-button').disabled"):
        fail("Send stays off after the failure")
    step("a stopped PHP side is told in words")
    app.ctl("start", "php-fpm")


# The two framing headers of an answer, whatever its status.
def framing_headers(url, data, headers):
    request = urllib.request.Request(url, data=data, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=10) as r:
            got = r.headers
    except urllib.error.HTTPError as e:
        got = e.headers
    return got.get("Content-Security-Policy"), got.get("X-Frame-Options")


def not_framed(browser, app):
    server = other_site("127.0.0.1", FRAMING % app.url)
    try:
        browser.call("Page.navigate", url="http://127.0.0.1:%d/" % server.server_address[1])
        wait_for("the framing page's frame to load", lambda: browser.js("document.title") == "loaded")
        children = browser.call("Page.getFrameTree")["frameTree"].get("childFrames", [])
        if len(children) != 1:
            fail("the framing page has %d frames" % len(children))
        frame = children[0]["frame"]
        if frame.get("url", "").startswith(app.url):
            fail("the app loaded inside another port's frame: " + json.dumps(frame))
        world = browser.try_call("Page.createIsolatedWorld", frameId=frame["id"])
        if "result" in world:
            shown = browser.call("Runtime.evaluate", contextId=world["result"]["executionContextId"],
                                 returnByValue=True,
                                 expression="!!document.getElementById('send') || !!document.getElementById('log')")
            if shown["result"].get("value"):
                fail("the framed app shows the chat")
    finally:
        server.shutdown()
    step("a page on another port of 127.0.0.1 frames the app: the frame stays empty (%s)" % frame.get("url"))
    sid = {c["name"]: c["value"] for c in browser.call("Network.getCookies", urls=[app.url])["cookies"]}["velmora_sid"]
    answers = {
        "the page": (app.url, None, {}),
        "a static file": (app.url + "style.css", None, {}),
        "a missing file": (app.url + "nothing-here.txt", None, {}),
        "a refused GET of chat.php": (app.url + "chat.php", None, {}),
        "the native poll": (app.url + "bridge.php", b'{"mode":"poll","token":""}',
                            {"Content-Type": "application/json", "Origin": app.origin,
                             "Cookie": "velmora_sid=" + sid}),
    }
    for what, (url, data, headers) in answers.items():
        got = framing_headers(url, data, headers)
        if got != ("frame-ancestors 'none'", "DENY"):
            fail("%s answers without the framing refusal: %r" % (what, got))
    step("every kind of answer says frame-ancestors 'none' and X-Frame-Options DENY")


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
        not_framed(browser, app)
        stopped_parts(browser, app)
    finally:
        if browser:
            browser.close()
        shutil.rmtree(profile, ignore_errors=True)
    print("all passed", flush=True)


if __name__ == "__main__":
    socket.setdefaulttimeout(DEADLINE_S)
    main()
