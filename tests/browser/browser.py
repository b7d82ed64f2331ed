"""Headless Chromium for tests, through driver.mjs (playwright-core).

    with Chromium() as br:
        br.launch("b1")
        br.page("b1", "p1", width=390, height=844)
        br.goto("p1", "http://127.0.0.1:8080/chat")
        br.wait("p1", "document.title === 'ORVI Chat'")

Each call sends one command and waits for its reply; a failed command
raises BrowserError with the driver's message.
"""
import json
import os
import queue
import subprocess
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
NODEJS = os.environ.get("ORVI_NODEJS", "node")


class BrowserError(Exception):
    pass


class Chromium:
    def __init__(self, timeout=120):
        self.timeout = timeout
        self.proc = subprocess.Popen([NODEJS, os.path.join(HERE, "driver.mjs")], cwd=HERE,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self._replies = queue.Queue()
        self._stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()
        self._next = 1
        first = self._get()
        if not first.get("ready"):
            raise BrowserError("driver did not start: %r" % first)

    def _read(self):
        for raw in self.proc.stdout:
            try:
                self._replies.put(json.loads(raw))
            except ValueError:
                self._stderr.append("[stdout] " + raw.decode("utf-8", "replace"))
        self._replies.put(None)

    def _read_err(self):
        for raw in self.proc.stderr:
            self._stderr.append(raw.decode("utf-8", "replace"))

    def _get(self):
        try:
            r = self._replies.get(timeout=self.timeout)
        except queue.Empty:
            r = None
        if r is None:
            raise BrowserError("no answer from the browser driver:\n" + "".join(self._stderr[-40:]))
        return r

    def call(self, op, **fields):
        cid = self._next
        self._next += 1
        self.proc.stdin.write((json.dumps(dict(fields, id=cid, op=op)) + "\n").encode())
        self.proc.stdin.flush()
        r = self._get()
        if r.get("id") != cid:
            raise BrowserError("reply out of order: %r" % r)
        if not r["ok"]:
            raise BrowserError("%s failed: %s" % (op, r["error"]))
        return r.get("value")

    def launch(self, browser, args=()):
        return self.call("launch", browser=browser, args=list(args))

    def page(self, browser, page, width=1280, height=800):
        return self.call("page", browser=browser, page=page, width=width, height=height)

    def goto(self, page, url):
        return self.call("goto", page=page, url=url)

    def wait(self, page, expr, timeout_ms=None):
        fields = {"timeout": timeout_ms} if timeout_ms else {}
        return self.call("wait", page=page, expr=expr, **fields)

    def eval(self, page, expr):
        return self.call("eval", page=page, expr=expr)

    def wait_text(self, page, selector, text, timeout_ms=None):
        """Waits for an element matching `selector` whose text is exactly `text`."""
        return self.wait(page, "Array.from(document.querySelectorAll(%s)).some("
                               "e => e.textContent === %s)" % (json.dumps(selector), json.dumps(text)),
                         timeout_ms)

    def texts(self, page, selector):
        return self.eval(page, "Array.from(document.querySelectorAll(%s), e => e.textContent)"
                         % json.dumps(selector))

    def sent(self, page):
        """The JSON actions the page sent on its WebSockets so far."""
        return [json.loads(f) for f in self.call("frames", page=page)]

    def close_browser(self, browser):
        return self.call("close", browser=browser)

    def close(self):
        """Ends the driver and every browser it started."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=30)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __getattr__(self, op):
        # Other driver commands by name: click, fill, press, keyboard, reload,
        # screenshot, viewport, answer_dialog, errors, close_page.
        if op.startswith("_"):
            raise AttributeError(op)
        return lambda **fields: self.call(op, **fields)


def js(value):
    """A Python value as a JavaScript literal, for page scripts."""
    return json.dumps(value)
