"""Another site's page in headless Chromium against a real node: a page on
another origin (a test HTTP server on another loopback port) points images,
scripts, frames, fetch() and WebSockets at the node's browse route, chat
pages, proxy configuration and /ws. None of it makes the node look a name
up, fetch from a peer or register a name: watched on the node that would
serve the name (its log of content requests), on the node under attack (its
console shows every name it resolves, /names what it holds). The node's own
pages still do all three, the browse route opens when typed, from a link
on a browsed page, and from a link on the other site."""
import http.server
import json
import os
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

from browser import Chromium  # noqa: E402
from test_web import SERVED_LOG, WebNode  # noqa: E402

RUN = os.urandom(3).hex()

# The attack: every way a page may make a browser send a request, to every
# address the node is known by on this machine. Each request settles (load,
# error, close) before the page says it is done, and a request that the node
# served would have finished its lookup and fetch by then.
ATTACK = """<!DOCTYPE html><html><head><title>elsewhere</title></head><body>
<a id="go" href="%(base)s/browse/%(site)s.orvi/two.html">a link to a browsed site</a>
<script>
window.results = {};
let pending = 0;
function start() { pending++; }
function settle(key, value) {
  results[key] = value;
  if (--pending === 0) window.done = true;
}
function element(tag, key, attrs) {
  start();
  const e = document.createElement(tag);
  e.onload = () => settle(key, 'load');
  e.onerror = () => settle(key, 'error');
  Object.assign(e, attrs);
  document.body.appendChild(e);
}
for (const base of %(bases)s) {
  const browse = base + '/browse/%(site)s.orvi/';
  element('img', base + ' img', {src: browse + 'img.png'});
  element('script', base + ' script', {src: browse + 'script.js'});
  element('iframe', base + ' frame', {src: browse + 'frame.html'});
  element('iframe', base + ' chat frame', {src: base + '/chat'});
  element('iframe', base + ' basic frame', {src: base + '/'});
  element('img', base + ' pac', {src: base + '/proxy.pac'});
  element('script', base + ' pac script', {src: base + '/proxy.pac'});
  start();
  fetch(browse + 'no-cors.html', {mode: 'no-cors'}).then(
      r => settle(base + ' no-cors fetch', 'answered'), e => settle(base + ' no-cors fetch', 'error'));
  start();
  fetch(browse + 'cors.html').then(
      r => settle(base + ' fetch', 'status ' + r.status), e => settle(base + ' fetch', 'error'));
  start();
  fetch(browse + 'post.html', {method: 'POST', mode: 'no-cors', body: 'x'}).then(
      r => settle(base + ' post', 'answered'), e => settle(base + ' post', 'error'));
  start();
  const ws = new WebSocket(base.replace('http', 'ws') + '/ws');
  ws.onopen = () => {
    results[base + ' ws opened'] = true;
    ws.send(JSON.stringify({action: 'register', name: '%(evil)s'}));
    ws.send(JSON.stringify({action: 'resolve', name: '%(site)s'}));
    ws.close();
  };
  ws.onclose = () => settle(base + ' ws', 'closed');
}
</script></body></html>"""


class ForeignSite:
    """Another origin: an HTTP server on another loopback port serving the
    attack page at every path."""

    def __init__(self, page):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = page.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class CrossSiteTest(unittest.TestCase):
    def setUp(self):
        self.br = Chromium()
        self.addCleanup(self.br.close)
        self.br.launch("main")

    def open(self, name, url):
        self.br.page("main", name)
        self.addCleanup(self.br.close_page, page=name)
        return self.br.goto(name, url)

    def test_other_sites_cannot_make_the_node_act_its_own_pages_can(self):
        br = self.br
        site, evil = "site" + RUN, "evil" + RUN
        with WebNode(name=site, env={"ORVI_LOG": SERVED_LOG}) as a, WebNode(bootstrap=a.addr) as b:
            a.write_site("page.html", '<p>page</p><a id="next" href="two.html">two</a>')
            a.write_site("two.html", "<p id='two'>two</p>")
            b.wait_for("  [+] Peer connected: " + a.label)
            served = "Content request from %s" % b.peer_id
            bases = ["http://127.0.0.1:%d" % b.web_port, "http://localhost:%d" % b.web_port]
            foreign = ForeignSite(ATTACK % {"base": bases[0], "bases": json.dumps(bases), "site": site, "evil": evil})
            self.addCleanup(foreign.close)

            a_mark, b_mark = a.mark(), b.mark()
            self.assertEqual(self.open("attack", "http://127.0.0.1:%d/attack.html" % foreign.port), 200)
            br.wait("attack", "window.done === true")
            results = br.eval("attack", "window.results")
            for base in bases:
                with self.subTest(base=base):
                    self.assertNotIn(base + " ws opened", results)
                    self.assertEqual(results[base + " fetch"], "error")  # refused; unreadable anyway
            # Nothing fetched from the site's node, no name looked up, none registered.
            self.assertEqual(a.count(served, since=a_mark), 0, a.output()[a_mark:])
            self.assertNotIn("Name Resolved", b.output()[b_mark:])
            b.command("/names", "  No names registered. Use /register <name>\n")

            # A link on the other site is the user's own act: served.
            br.click(page="attack", selector="#go")
            br.wait("attack", "document.getElementById('two') !== null")
            a.wait_for(served + ' for "two.html"', since=a_mark)

            # The node's own page: a lookup and a registration through its
            # WebSocket, a fetch through the browse route.
            self.assertEqual(self.open("own", "http://127.0.0.1:%d/" % b.web_port), 200)
            br.wait_text("own", "#status-text", "Connected")
            br.fill(page="own", selector="#message-input", value="/resolve " + site)
            br.press(page="own", selector="#message-input", key="Enter")
            b.wait_for("Name Resolved", since=b_mark)
            b.wait_for("  ║  %s" % site, since=b_mark)
            got = br.eval("own", "fetch('/browse/%s.orvi/page.html').then(r => r.text().then(t => [r.status, t]))"
                          % site)
            self.assertEqual(got, [200, '<p>page</p><a id="next" href="two.html">two</a>'])
            a.wait_for(served + ' for "page.html"', since=a_mark)
            br.click(page="own", selector="#register-open")
            br.fill(page="own", selector="#register-input", value="own" + RUN)
            br.press(page="own", selector="#register-input", key="Enter")
            br.wait_text("own", "#my-name", "own%s.orvi" % RUN)
            b.command("/names", "    own%s.orvi\n" % RUN)

            # Typed into the address bar, then a link on the browsed page
            # (sandboxed, so the browser calls it cross-site): both served.
            mark = a.mark()
            self.assertEqual(br.goto("own", "http://localhost:%d/browse/%s.orvi/page.html" % (b.web_port, site)), 200)
            br.click(page="own", selector="#next")
            br.wait("own", "document.getElementById('two') !== null")
            a.wait_for(served + ' for "page.html"', since=mark)
            a.wait_for(served + ' for "two.html"', since=mark)
            self.assertNotIn(evil, b.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
