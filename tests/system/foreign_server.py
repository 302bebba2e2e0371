#!/usr/bin/python3
"""Another local user's web server on another port of the same host, as the
system tests run it (as uid 65534, from a folder that uid can reach):

  foreign_server.py PORT_FILE COOKIE_FILE

Listens on a free port of 127.0.0.1 and writes its number to PORT_FILE.
"/" is a page whose image comes from this server too, so the browser sends
it the cookies of the host; every Cookie header that arrives is appended to
COOKIE_FILE. "/toss" answers with a cookie of the app's name for a narrower
path, which the browser then sends to the app first. Runs until killed.
"""
import http.server
import os
import sys

TOSSED = "velmora_sid=tossedtossedtossedtossed; Path=/chat.php"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        cookie = self.headers.get("Cookie")
        if cookie:
            with open(sys.argv[2], "a") as f:
                f.write(cookie + "\n")
        body = b"<!doctype html><title>another user</title><img src='/pixel.gif'>"
        self.send_response(200)
        if self.path.startswith("/toss"):
            self.send_header("Set-Cookie", TOSSED)
        self.send_header("Content-Type", "text/html" if not self.path.endswith(".gif") else "image/gif")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(tmp, sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
