"""The auto-reply responder between real nodes on loopback: fixed replies,
replies from language-model services reached through the real curl (the
services are small fakes in this process that record every request), the
fallback replies, the time limit, two responders answering each other, and
the API key and the message text kept off curl's command line (and the key
out of the node's output)."""
import http.server
import json
import os
import re
import socket
import tempfile
import threading
import time
import unittest

from nodelib import Node, free_port, TIMEOUT
from wslib import WsClient

KEY = "sk-test-%s\"\\&x=1" % os.getpid()
# A message that would change curl's request if it were read as curl
# options or as a configuration line rather than as text.
WORDS = "private-%d" % os.getpid()
MESSAGE = 'say "hi" \\ now @/etc/hostname -K - " url = "http://127.0.0.9/" é ' + WORDS

OLLAMA_PROMPT = ("You are chatting on ORVI, a decentralized internet. Keep replies to 1-2 short sentences. "
                 "Be friendly. User says: ")
OPENAI_SYSTEM = ("You are a friendly person chatting on ORVI, a new decentralized peer-to-peer internet. "
                 "Keep replies to 1-2 short sentences. Be warm and conversational.")
GEMINI_PROMPT = ("You are chatting on ORVI, a decentralized internet. Reply in 1-2 short friendly sentences. "
                 "User says: ")

ANSWERS = {
    "/api/generate": {"model": "tinyllama", "response": " Hi from ollama!\nAnd more.", "done": True},
    "/v1/chat/completions": {"choices": [{"message": {"role": "assistant", "content": " Hi from openai "}}]},
    "/v1beta/models/gemini-2.5-flash:generateContent": {
        "candidates": [{"content": {"parts": [{"text": "Hi from gemini\n"}]}}]},
}


class FakeServices:
    """Ollama, OpenAI and Gemini on one loopback port. mode: "answer" (the
    service's JSON), "huge" (that JSON padded to 2 MiB), "not_json", or
    "hang" (never answers in time)."""

    def __init__(self, mode="answer", delay=0.0):
        self.mode = mode
        self.delay = delay
        self.requests = []
        self.lock = threading.Lock()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                path, _, query = self.path.partition("?")
                with fake.lock:
                    fake.requests.append({"path": path, "query": query, "headers": dict(self.headers),
                                          "body": body})
                if fake.mode == "hang":
                    time.sleep(30)
                    return
                time.sleep(fake.delay)
                if fake.mode == "not_json":
                    data = b"<html>busy</html>"
                elif fake.mode == "huge":
                    data = json.dumps(dict(ANSWERS.get(path, {}), padding="x" * (2 << 20))).encode()
                else:
                    data = json.dumps(ANSWERS.get(path, {})).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def env(self):
        return {"ORVI_OLLAMA_URL": self.url, "ORVI_OPENAI_URL": self.url + "/",
                "ORVI_GEMINI_URL": self.url}

    def taken(self):
        with self.lock:
            return list(self.requests)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Sender(Node):
    """A node without auto-reply that talks to the responder: a personal
    message on the console or a room message through its web interface."""

    def __init__(self, responder):
        self.web_port = free_port()
        super().__init__(bootstrap=responder.addr, env={"ORVI_WEB_PORT": str(self.web_port)})
        self.responder = responder
        self.wait_for("  [+] Peer connected: " + responder.label)
        responder.wait_for("  [+] Peer connected: " + self.label)

    def dm(self, text):
        self.command("/dm %s %s" % (self.responder.peer_id, text), "  [sent]: ")

    def reply_box(self, timeout=TIMEOUT):
        """The text of the next message box from the responder."""
        return self.wait_for(re.compile(r"  ┌── Message from %s ──\n  │ (.*)\n" % self.responder.label),
                             timeout=timeout).group(1)

    def room(self, text, room="dev"):
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                ws = WsClient(self.web_port)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        try:
            ws.recv_json()  # the greeting
            ws.send_json({"action": "chat", "room": room, "text": text})
            # The message has gone out once the responder shows it.
            self.responder.wait_for("  [#%s] %s: %s\n" % (room, self.label, text))
        finally:
            ws.close()

    def room_reply(self, name="server", room="dev", timeout=TIMEOUT):
        return self.wait_for(re.compile(r"  \[#%s\] %s: (.*)\n" % (room, name)), timeout=timeout).group(1)


def responder(env):
    return Node(env=env)


class FixedReplyTest(unittest.TestCase):
    def test_personal_and_room_messages_get_the_fixed_text(self):
        with responder({"ORVI_AUTO_REPLY": "thanks"}) as b:
            with Sender(b) as a:
                a.dm("hello")
                self.assertEqual(a.reply_box(), "thanks")
                b.wait_for("  [auto-reply sent to %s]: thanks\n" % a.label)
            with Sender(b) as a:
                a.room("hi room")
                self.assertEqual(a.room_reply(), "thanks")
        with responder({"ORVI_AUTO_REPLY": "thanks", "ORVI_NAME": "Helper"}) as b:
            with Sender(b) as a:
                a.room("hi again")
                self.assertEqual(a.room_reply(name="Helper"), "thanks")

    def test_two_responders_stop_answering_each_other(self):
        with responder({"ORVI_AUTO_REPLY": "from b"}) as b, \
                Node(bootstrap=b.addr, env={"ORVI_AUTO_REPLY": "from a"}) as a:
            a.wait_for("  [+] Peer connected: " + b.label)
            b.wait_for("  [+] Peer connected: " + a.label)
            a.command("/dm %s start" % b.peer_id, "  [sent]: start\n")
            b.wait_for("  [auto-reply sent to %s]: from b\n" % a.label)
            a.wait_for("  [auto-reply sent to %s]: from a\n" % b.label)
            time.sleep(4)
            self.assertEqual(a.count("[auto-reply sent to"), 1, a.output())
            self.assertEqual(b.count("[auto-reply sent to"), 1, b.output())


class LanguageModelTest(unittest.TestCase):
    """"__LLM__" with each service, its answer path and its fallbacks."""

    def run_node(self, fake, keys, extra=None):
        env = {"ORVI_AUTO_REPLY": "__LLM__"}
        env.update(fake.env())
        env.update(keys)
        env.update(extra or {})
        return responder(env)

    def setUp(self):
        self.fakes = []

    def tearDown(self):
        for f in self.fakes:
            f.close()

    def fake(self, **kw):
        f = FakeServices(**kw)
        self.fakes.append(f)
        return f

    def test_openai_answer_and_key_kept_private(self):
        # A slow answer leaves time to look at the running curl.
        fake = self.fake(delay=1.5)
        # Debug logging on, so a key in any log line would show.
        with self.run_node(fake, {"OPENAI_API_KEY": KEY, "GEMINI_API_KEY": "unused"},
                           {"ORVI_LOG": "debug"}) as b, Sender(b) as a:
            a.dm(MESSAGE)
            cmdlines = self.curl_command_lines(fake.url)
            self.assertEqual(a.reply_box(), "Hi from openai")
            b.wait_for("  [auto-reply sent to %s]: Hi from openai\n" % a.label)
            self.assertTrue(cmdlines, "no running curl seen")
            for args in cmdlines:
                self.assertNotIn(KEY, "\0".join(args))
                self.assertNotIn(WORDS, "\0".join(args))
                self.assertIn("-K", args)
            [req] = fake.taken()
            self.assertEqual(req["path"], "/v1/chat/completions")
            self.assertEqual(req["headers"]["Authorization"], "Bearer " + KEY)
            self.assertEqual(req["headers"]["Content-Type"], "application/json")
            self.assertEqual(json.loads(req["body"]), {
                "model": "gpt-4o-mini", "max_tokens": 80,
                "messages": [{"role": "system", "content": OPENAI_SYSTEM},
                             {"role": "user", "content": MESSAGE.replace('"', "'").replace("\\", "")}]})
            self.assertTrue(req["body"].startswith(b'{"model":"gpt-4o-mini","messages":[{"role":"system"'))
            for text in (b.output(), b.stderr()):
                self.assertNotIn("sk-test-", text)

    @staticmethod
    def curl_command_lines(url, timeout=TIMEOUT):
        """Command lines of running curl processes that talk to `url` (or
        read their configuration): polled until one is seen."""
        port = url.rsplit(":", 1)[1]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = []
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        args = [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]
                except OSError:
                    continue
                if args and os.path.basename(args[0]) == "curl" and any(port in a for a in args):
                    found.append(args)
            if found:
                return found
            time.sleep(0.02)
        return []

    def test_gemini_answer(self):
        fake = self.fake()
        with self.run_node(fake, {"GEMINI_API_KEY": KEY}) as b, Sender(b) as a:
            a.dm('say "hi" \\ now')
            self.assertEqual(a.reply_box(), "Hi from gemini")
            [req] = fake.taken()
            self.assertEqual(req["path"], "/v1beta/models/gemini-2.5-flash:generateContent")
            from urllib.parse import parse_qs
            self.assertEqual(parse_qs(req["query"]), {"key": [KEY]})
            self.assertEqual(req["headers"]["Content-Type"], "application/json")
            self.assertEqual(req["body"], json.dumps(
                {"contents": [{"parts": [{"text": GEMINI_PROMPT + "say 'hi'  now"}]}]},
                separators=(",", ":")).encode())
            self.assertNotIn("sk-test-", b.output())

    def test_ollama_answers_room_messages(self):
        # A slow answer leaves time to look at the running curl.
        fake = self.fake(delay=1.5)
        with self.run_node(fake, {}) as b, Sender(b) as a:
            a.room(MESSAGE)
            cmdlines = self.curl_command_lines(fake.url)
            self.assertEqual(a.room_reply(), "Hi from ollama!")
            self.assertTrue(cmdlines, "no running curl seen")
            for args in cmdlines:
                self.assertNotIn(WORDS, "\0".join(args))
            [req] = fake.taken()
            self.assertEqual(req["path"], "/api/generate")
            self.assertEqual(req["body"], json.dumps(
                {"model": "tinyllama", "prompt": OLLAMA_PROMPT + MESSAGE.replace('"', "'"), "stream": False},
                separators=(",", ":"), ensure_ascii=False).encode())

    def test_fallbacks(self):
        """Answer not JSON, an answer too large to read, no key, curl
        missing, and a service that never answers: each gives its fallback
        reply, all the same."""
        empty_dir = tempfile.mkdtemp(prefix="orvi-no-curl-")
        cases = [
            # (fake mode, keys, extra env, personal reply, room reply)
            ("not_json", {"OPENAI_API_KEY": KEY}, {}, "Hey! Welcome to ORVI!", "Hey there!"),
            ("huge", {"OPENAI_API_KEY": KEY}, {}, "Hey! Welcome to ORVI!", "Hey there!"),
            ("answer", {}, {}, "Hey! Welcome to the ORVI network!", "Hi from ollama!"),
            ("answer", {"OPENAI_API_KEY": KEY}, {"PATH": empty_dir}, "Hello from ORVI!", "Hello!"),
            ("hang", {"GEMINI_API_KEY": KEY}, {"ORVI_LLM_TIMEOUT_SECONDS": "2"}, "Hey! Welcome to ORVI!",
             "Hey there!"),
        ]
        for mode, keys, extra, personal, room in cases:
            with self.subTest(mode=mode, keys=sorted(keys), extra=sorted(extra)):
                fake = self.fake(mode=mode)
                with self.run_node(fake, keys, extra) as b:
                    with Sender(b) as a:
                        start = time.monotonic()
                        a.dm("hello")
                        self.assertEqual(a.reply_box(), personal)
                        if mode == "hang":
                            self.assertLess(time.monotonic() - start, 15)
                    with Sender(b) as a:
                        a.room("hello room")
                        self.assertEqual(a.room_reply(), room)
                    paths = [r["path"] for r in fake.taken()]
                    if not keys:
                        # No request for the personal message, only Ollama's.
                        self.assertEqual(paths, ["/api/generate"])
                    if "PATH" in extra:
                        self.assertEqual(paths, [])


if __name__ == "__main__":
    unittest.main()
