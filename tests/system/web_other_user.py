#!/usr/bin/python3
"""The owner's session against another local user who runs a web server on
another port of the same host, in headless Chromium (web_browser.py). Run
as the owner by the system tests on a running system:

  web_other_user.py --url URL --data STATE_DIR --link-tool PATH --sup PATH --conf FILE
                    --foreign DIR --uid UID

DIR holds foreign_server.py, reachable by UID. The owner signs in (the
cookie outlives the browser; a used link opened again says the browser is
signed in and leads on); the owner's tab is sent to the other user's page,
whose image request carries the app's cookie (cookies are scoped by host,
not port); with it and a forged Origin the other user's curl is refused by
chat.php and by the poll and queues nothing, while the owner's own curl
with the same cookie is served; the other server then sets a cookie of the
app's name for /chat.php, and the owner still chats. Prints one line per
step; exit code 0 when all passed.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_browser import App, Browser, chat, fail, step, wait_for  # noqa: E402


def as_user(uid, argv):
    return ["/usr/bin/setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + argv


def curl(app, path, body, cookie, uid=None):
    """POST as the page does; (status, answer text, head)."""
    argv = ["/usr/bin/curl", "-sS", "--max-time", "10", "-D", "-", "-H", "Content-Type: application/json",
            "-H", "Origin: " + app.origin, "-H", "Cookie: " + cookie, "--data-binary", json.dumps(body),
            app.url + path]
    run = subprocess.run(as_user(uid, argv) if uid is not None else argv, capture_output=True)
    out = (run.stdout + run.stderr).decode("utf-8", "replace")
    head, _, answer = out.partition("\r\n\r\n")
    status = int(head.split()[1]) if head.startswith("HTTP/") else 0
    return status, answer, head


def the_app_cookie(browser, app):
    cookies = [c for c in browser.call("Network.getCookies", urls=[app.url])["cookies"] if c["name"] == "velmora_sid"]
    if len(cookies) != 1:
        fail("the app has not one sign-in cookie: %r" % cookies)
    return cookies[0]


def sign_in(browser, app, days):
    link = app.link()
    browser.goto(link)
    if not browser.js("!!document.getElementById('send')"):
        fail("the sign-in link did not open the chat")
    sid = the_app_cookie(browser, app)
    left = sid["expires"] - time.time()
    if sid.get("session") or abs(left - days * 86400) > 600:
        fail("the sign-in cookie does not last session_days (%s days): %r" % (days, sid))
    step("signed in; the cookie lasts %.1f hours, not only as long as the browser" % (left / 3600))
    browser.goto(link)
    text = browser.js("document.body.innerText")
    if "This browser is signed in already" not in text:
        fail("the used link in a signed-in browser says: " + text[:300])
    browser.js("document.getElementById('open-app').click()")
    wait_for("the chat after the used link", lambda: browser.js(
        "location.href") == app.url and browser.js("!!document.getElementById('send')"))
    step("the used link again: 'This browser is signed in already', and its link leads on to the chat")
    return sid["value"]


class Foreign:
    """The other user's server, run as that user from its own folder."""

    def __init__(self, folder, uid):
        self.folder = folder
        self.cookies = os.path.join(folder, "cookies.txt")
        port_file = os.path.join(folder, "port")
        self.proc = subprocess.Popen(
            as_user(uid, ["/usr/bin/python3", os.path.join(folder, "foreign_server.py"), port_file, self.cookies]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.port = int(wait_for("the other user's server", lambda: os.path.exists(port_file)
                                 and open(port_file).read().strip()))
        self.url = "http://127.0.0.1:%d/" % self.port

    def stolen(self):
        try:
            with open(self.cookies) as f:
                lines = f.read().splitlines()
        except OSError:
            return []
        return [part.strip()[len("velmora_sid="):] for line in lines for part in line.split(";")
                if part.strip().startswith("velmora_sid=")]

    def stop(self):
        os.killpg(self.proc.pid, 9)
        self.proc.wait()


def stolen_cookie_is_refused(browser, app, foreign, uid, sid):
    browser.goto(foreign.url)
    wait_for("the other user's page to get the app's cookie", lambda: sid in foreign.stolen())
    step("the other user's page on port %d got the app's cookie" % foreign.port)
    queued = app.prompts()
    status, answer, _ = curl(app, "chat.php", {"message": "from the other user"}, "velmora_sid=" + sid, uid)
    if status != 403 or "not signed in" not in answer:
        fail("chat.php took the stolen cookie from uid %d: %d %s" % (uid, status, _ + answer))
    status, answer, head = curl(app, "bridge.php", {"mode": "poll", "token": "x"}, "velmora_sid=" + sid, uid)
    if status != 403 or "X-Vlm-Native" in head:
        fail("the poll took the stolen cookie from uid %d: %d %s\n%s" % (uid, status, answer, head))
    if app.prompts() != queued or "from the other user" in app.history():
        fail("the other user's prompt was queued: %r" % app.prompts())
    step("uid %d with the cookie and a forged Origin: chat.php and the poll answer 403, nothing is queued" % uid)
    status, answer, _ = curl(app, "chat.php", {"message": "the owner's curl"}, "velmora_sid=" + sid)
    if status != 200 or not json.loads(answer).get("ok"):
        fail("the owner's curl with the owner's cookie was refused: %d %s" % (status, answer))
    wait_for("the owner's curl prompt to be answered", lambda: "the owner's curl" in app.history())
    step("the owner's own curl with the same cookie is served")


def tossed_cookie_locks_nobody_out(browser, app, foreign):
    browser.goto(foreign.url + "toss")
    cookies = browser.call("Network.getCookies", urls=[app.url + "chat.php"])["cookies"]
    if len([c for c in cookies if c["name"] == "velmora_sid"]) != 2:
        fail("the other server's cookie for /chat.php did not reach the browser: %r" % cookies)
    browser.goto(app.url)
    chat(browser, "after the tossed cookie")
    browser.goto(app.url)
    chat(browser, "and once more after a reload")
    step("with another server's velmora_sid for /chat.php sent first, the owner still chats")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--url", "--data", "--link-tool", "--sup", "--conf", "--foreign", "--uid", "--days"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    app = App(args)
    uid = int(args.uid)
    profile = tempfile.mkdtemp(prefix="velmora-chromium.")
    browser = None
    foreign = Foreign(args.foreign, uid)
    try:
        browser = Browser(profile)
        sid = sign_in(browser, app, float(args.days))
        browser.goto(app.url)
        chat(browser, "before the other user")
        stolen_cookie_is_refused(browser, app, foreign, uid, sid)
        browser.goto(app.url)
        chat(browser, "after the other user's curl")
        tossed_cookie_locks_nobody_out(browser, app, foreign)
    finally:
        foreign.stop()
        if browser:
            browser.close()
        shutil.rmtree(profile, ignore_errors=True)
    print("all passed", flush=True)


if __name__ == "__main__":
    main()
