"""Names that cannot be taken: real orvi-node processes on loopback and a
js-libp2p peer (tests/interop/peer.mjs) that crafts name records and sends
them with Kademlia PUT_VALUE messages of its own.

- The attack table: whatever the attacker puts under a taken name (a record
  naming another peer, unsigned or signed by the attacker; a forged
  signature; a replay of an older record; an expired record; a record whose
  name is not its key's; an unsigned record over the signed one), every
  node refuses it, and every other node still resolves the name to its
  owner, /msg and the proxy reach the owner. Another orvi node running
  /register on the taken name is told it is taken.
- A js peer that follows the unsigned record format registers and resolves
  a name nobody signed, and reads our signed records.
- A pinned name: once a node has resolved a name to its owner, records
  naming another owner (the owner away, the attacker holding every copy)
  show the warning and leave the name with its owner; messages wait for
  the owner and reach it when it is back. The pin lasts as long as the
  owner's record: past its expiry the name goes to whoever holds it then.

Records are built here, byte for byte: JSON with the keys name, peer_id,
registered, last_refreshed, signature, then seq and expires; a signed one
carries an Ed25519 signature over
  "orvi-name-record/v1" || len name || lower-cased name || len peer ID ||
  peer ID (base58 text) || len 8 || seq (u64 BE) || len 8 || expires (Unix
  seconds, i64 BE)
with each length 4 bytes big-endian.
"""
import hashlib
import json
import os
import re
import socket
import sys
import time
import unittest
import uuid

from nodelib import Node, TIMEOUT
from test_network import read_direct_message, shown_text

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "interop"))

from jspeer import JsPeer  # noqa: E402
from test_gossipsub_interop import b58decode  # noqa: E402
from test_kad_interop import wait_until as kad_wait_until  # noqa: E402

try:
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
except ImportError:  # the tests that sign or check as a node does are skipped
    Ed25519PublicKey = None

DOMAIN = b"orvi-name-record/v1"
FIVE_KEYS = ["name", "peer_id", "registered", "last_refreshed", "signature"]

# What /resolve prints after its "Name Resolved" box (exactly one of them).
VERIFIED = "  Verified: signed by its owner\n"
UNVERIFIED = "  Unverified: an unsigned record, anyone could have written it\n"
TRUST_LINE = re.compile(r"  (Verified: signed by its owner|"
                        r"Unverified: an unsigned record, anyone could have written it|"
                        r"\[!\] (\S+)\.orvi is claimed by another peer \((\S+)\); keeping (\S+) until (\S+))\n")
RESOLVED_BOX = re.compile(r"  ║  Name Resolved +║\n  ║  (\S+?) *\.orvi  →  (\S+)\.\.\.  ║\n")


def conflict_line(name, rival, pinned, expires):
    return "  [!] %s.orvi is claimed by another peer (%s); keeping %s until %s\n" % (name, rival, pinned, expires)


# ---------------------------------------------------------------- records

def public_key_of(peer_id):
    """The raw Ed25519 key inside an Ed25519 peer ID (an identity multihash
    of the protobuf public key: type 1, then the 32 key bytes)."""
    mh = b58decode(peer_id)
    assert mh[:2] == b"\x00\x24" and mh[2:6] == b"\x08\x01\x12\x20", "not an Ed25519 peer ID: " + peer_id
    return mh[6:38]


def name_key(name):
    """The hash-table key of a name."""
    return hashlib.sha256(b"orvi/name/" + name.lower().encode()).digest()


def rfc3339(unix):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(unix))


def unix_of(text):
    import calendar
    return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))


def signed_bytes(name, peer_id, seq, expires):
    """The bytes a record's signature covers; expires in Unix seconds."""
    def field(b):
        return len(b).to_bytes(4, "big") + b
    return (DOMAIN + field(name.lower().encode()) + field(peer_id.encode())
            + field(seq.to_bytes(8, "big")) + field(expires.to_bytes(8, "big", signed=True)))


def record_json(name, peer_id, signature=b"", seq=None, expires=None, registered=None):
    """A record as a node writes it: compact JSON, the five keys, then seq
    and expires (RFC 3339 text) when given."""
    when = rfc3339(registered if registered is not None else time.time())
    rec = {"name": name, "peer_id": peer_id, "registered": when, "last_refreshed": when,
           "signature": list(signature)}
    if seq is not None:
        rec["seq"] = seq
    if expires is not None:
        rec["expires"] = rfc3339(expires)
    return json.dumps(rec, separators=(",", ":"), ensure_ascii=False).encode()


def signed_record(signer, name, seq, expires, peer_id=None):
    """A record naming `peer_id` (default: the signer), signed by the js peer."""
    peer_id = peer_id or signer.peer_id
    signature = signer.sign(signed_bytes(name, peer_id, seq, expires))
    return record_json(name, peer_id, signature, seq, expires)


def node_signed_record(node, name, seq, expires):
    """A record for `name` naming the node, signed with the node's own key
    (identity.key in its data directory: the seed, then the public key), as
    the node would sign it but with the given seq and expiry."""
    with open(os.path.join(node.data_dir, "identity.key"), "rb") as f:
        raw = f.read()
    key = Ed25519PrivateKey.from_private_bytes(raw[:32])
    assert key.public_key().public_bytes_raw() == public_key_of(node.peer_id)
    signature = key.sign(signed_bytes(name, node.peer_id, seq, expires))
    return record_json(name, node.peer_id, signature, seq, expires)


def decode(value):
    """A record as a reader of the five-key format reads it: the five keys,
    each once, other keys ignored."""
    pairs = json.loads(value.decode(), object_pairs_hook=lambda p: p)
    keys = [k for k, _ in pairs]
    assert len(keys) == len(set(keys)), value
    rec = dict(pairs)
    for k in FIVE_KEYS:
        assert k in rec, "no %s in %r" % (k, value)
    return rec


def verifies(rec):
    """Whether a decoded record's signature is the owner's over its fields
    (None without the cryptography module)."""
    if Ed25519PublicKey is None:
        return None
    key = Ed25519PublicKey.from_public_bytes(public_key_of(rec["peer_id"]))
    try:
        key.verify(bytes(rec["signature"]),
                   signed_bytes(rec["name"], rec["peer_id"], rec["seq"], unix_of(rec["expires"])))
        return True
    except InvalidSignature:
        return False


def edited(value, **changes):
    """A record's JSON with some keys changed (None removes one), in the same
    key order."""
    rec = json.loads(value.decode())
    for k, v in changes.items():
        if v is None:
            rec.pop(k, None)
        else:
            rec[k] = v
    return json.dumps(rec, separators=(",", ":"), ensure_ascii=False).encode()


# ---------------------------------------------------------------- node helpers

# The node logs each peer that enters its routing table (at debug level).
ROUTING_LOG = {"ORVI_LOG": "info,orvi_core::network=debug"}


def unique_name(prefix):
    # Other tests' nodes may be found by mDNS: names of this run only.
    return prefix + uuid.uuid4().hex[:6]


def wait_until(check, what="condition"):
    return kad_wait_until(check, TIMEOUT, what)


def connected(a, b, since_a=0):
    """Waits until each node has reported the other as connected (a: after
    its output position since_a)."""
    shown = r"  \[\+\] Peer connected: (?:\S+\.orvi \()?%s"
    a.wait_for(re.compile(shown % re.escape(b.label)), since=since_a)
    b.wait_for(re.compile(shown % re.escape(a.label)))


def resolve(node, name):
    """/resolve on the node's console: (the peer ID prefix in the box, the
    line after it), checking that one lookup shows one box."""
    start = node.mark()
    node.send("/resolve " + name)
    trust = node.wait_for(TRUST_LINE, since=start)
    box = node.wait_for(RESOLVED_BOX, since=start)
    assert box.group(1) == name, box.group(0)
    assert box.start() < trust.start(), node.output()[start:]
    time.sleep(0.2)  # a second box would follow at once
    assert node.count("Name Resolved", since=start) == 1, node.output()[start:]
    return box.group(2), trust.group(0)


def proxy_get(node, name, path):
    """GET http://{name}.orvi/{path} through the node's local proxy: (status, body)."""
    with socket.create_connection(("127.0.0.1", node.proxy_port), timeout=TIMEOUT) as s:
        s.sendall(("GET http://%s.orvi/%s HTTP/1.1\r\nHost: %s.orvi\r\nConnection: close\r\n\r\n"
                   % (name, path, name)).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    return status, body


def dm_texts(js):
    """The texts of every direct message the js peer received."""
    return [str(shown_text(read_direct_message(bytes.fromhex(e["hex"]))["payload"])) for e in js.events()
            if e["event"] == "dm_request"]


# ---------------------------------------------------------------- tests

class AttackTest(unittest.TestCase):
    """The owner registered NAME; three other nodes and the js attacker are
    in the network, each orvi node holds the owner's record."""

    @classmethod
    def setUpClass(cls):
        cls.name = unique_name("al")
        cls.key = name_key(cls.name)
        cls.nodes = []
        cls.js = None
        try:
            cls.owner = Node(name=cls.name)
            cls.nodes.append(cls.owner)
            site = os.path.join(cls.owner.data_dir, "site")
            cls.owner.wait_for("  Your site:     %s.orvi (serving from" % cls.name)
            with open(os.path.join(site, "whoami.txt"), "w") as f:
                f.write(cls.owner.peer_id)
            cls.others = [Node(bootstrap=cls.owner.addr) for _ in range(3)]
            cls.nodes += cls.others
            for n in cls.others:
                connected(cls.owner, n)
            cls.js = JsPeer(kad=True)
            for n in cls.nodes:
                cls.js.dial(n.addr)
            # The record of the start-up registration went to nobody but the
            # owner's own store: it becomes the older record a replay sends.
            cls.first = wait_until(lambda: cls.js.kad_get_from(cls.key, addr=cls.owner.addr),
                                   what="the owner's first record")
            cls.owner.command("/register " + cls.name, "  ║  %s.orvi is now yours." % cls.name)
            cls.record = wait_until(
                lambda: (lambda v: v if v and v != cls.first else None)(
                    cls.js.kad_get_from(cls.key, addr=cls.owner.addr)),
                what="the owner's second record")
            for n in cls.others:
                wait_until(lambda: cls.js.kad_get_from(cls.key, addr=n.addr) == cls.record,
                           what="the owner's record at " + n.label)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.js is not None:
            cls.js.close()
        for n in cls.nodes:
            n.close()

    def assert_owner_keeps_name(self, tag, sender=0):
        """Every other node resolves the name to the owner, verified; /msg
        and the proxy reach the owner and not the attacker."""
        for n in self.others:
            # The stores still hold the owner's record.
            self.assertEqual(self.js.kad_get_from(self.key, addr=n.addr), self.record, n.label)
        for n in self.others:
            shown, trust = resolve(n, self.name)
            self.assertEqual((shown, trust), (self.owner.peer_id[:16], VERIFIED), n.label)
        sender = self.others[sender]
        text = "for the owner after %s" % tag
        sender.command("/msg %s %s" % (self.name, text), "  [sent to %s.orvi]: %s\n" % (self.name, text))
        self.owner.wait_for("  │ %s\n" % text)
        status, body = proxy_get(sender, self.name, "whoami.txt")
        self.assertEqual((status, body.decode()), (200, self.owner.peer_id))
        self.assertFalse([t for t in dm_texts(self.js) if text in t])

    def test_1_our_record_is_signed_as_specified(self):
        rec = decode(self.record)
        keys = list(json.loads(self.record.decode(), object_pairs_hook=lambda p: [k for k, _ in p]))
        self.assertEqual(keys, FIVE_KEYS + ["seq", "expires"])
        self.assertEqual((rec["name"], rec["peer_id"]), (self.name, self.owner.peer_id))
        self.assertEqual(len(rec["signature"]), 64)
        self.assertGreater(rec["seq"], decode(self.first)["seq"])
        left = unix_of(rec["expires"]) - time.time()
        self.assertTrue(0 < left <= 48 * 3600 + 300, rec["expires"])
        if Ed25519PublicKey is None:
            self.skipTest("no cryptography module to check the signature")
        self.assertTrue(verifies(rec))
        self.assertTrue(verifies(decode(self.first)))

    def test_2_attack_table(self):
        js, owner = self.js, decode(self.record)
        now = int(time.time())
        seq = owner["seq"]
        sig = bytes(owner["signature"])
        flipped = sig[:10] + bytes([sig[10] ^ 0x01]) + sig[11:]
        cases = [
            # what the attacker puts under the name's key
            ("an unsigned record naming the attacker",
             lambda: record_json(self.name, js.peer_id)),
            ("a record naming the attacker, signed by the attacker",
             lambda: signed_record(js, self.name, seq + 1000, now + 3600)),
            ("the owner's record with the attacker's peer ID",
             lambda: edited(self.record, peer_id=js.peer_id)),
            ("the owner's record with a flipped signature byte",
             lambda: edited(self.record, signature=list(flipped))),
            ("the owner's record with a higher seq, signature unchanged",
             lambda: edited(self.record, seq=seq + 1)),
            ("a replay of the owner's older record",
             lambda: self.first),
            ("an expired record, signed by the attacker",
             lambda: signed_record(js, self.name, seq + 1000, now - 60)),
            ("a record for another name under this name's key, signed by the attacker",
             lambda: signed_record(js, "x" + self.name, seq + 1000, now + 3600)),
            ("the owner's record unsigned, with a higher seq",
             lambda: edited(self.record, signature=[], seq=seq + 1)),
        ]
        for what, make in cases:
            with self.subTest(what):
                value = make()
                for n in self.nodes:
                    # Refused: the stream ends without an answer.
                    reply = js.kad_put_to(self.key, value, addr=n.addr)
                    self.assertFalse(reply["answered"], (n.label, reply))
                # The attacker also keeps it and hands it to every lookup.
                js.call("kad_put", check=False, key=self.key.hex(), value=value.hex(), timeout_ms=10_000)
                self.assertTrue(js.call("kad_has", key=self.key.hex())["has"])
                self.assert_owner_keeps_name(what, sender=len(what) % len(self.others))

    def test_3_register_of_a_taken_name_is_refused(self):
        taker = self.others[0]
        taker.command("/register " + self.name, "  Name already taken: %s.orvi\n" % self.name)
        self.assertNotIn("%s.orvi is now yours" % self.name, taker.output())
        taker.command("/names", "  No names registered. Use /register <name>\n")
        self.assertEqual(self.js.kad_get_from(self.key, addr=taker.addr), self.record)
        self.assert_owner_keeps_name("a /register of the taken name")


class UnsignedPeerTest(unittest.TestCase):
    """A js peer that knows only the five-key record format."""

    def test_unsigned_names_register_and_resolve_and_signed_ones_read(self):
        with Node() as a, Node(bootstrap=a.addr) as b, JsPeer(kad=True) as js, JsPeer(kad=True) as js2:
            connected(a, b)
            for peer in (js, js2):
                for n in (a, b):
                    peer.dial(n.addr)
            # js registers a name nobody has signed.
            name = unique_name("js")
            key = name_key(name)
            value = record_json(name, js.peer_id)
            self.assertEqual(list(json.loads(value.decode())), FIVE_KEYS)
            js.call("kad_put", key=key.hex(), value=value.hex(), timeout_ms=30_000)
            for n in (a, b):
                wait_until(lambda: js.kad_get_from(key, addr=n.addr) == value, what="js's record at " + n.label)
            for n in (a, b):
                self.assertEqual(resolve(n, name), (js.peer_id[:16], UNVERIFIED))
            a.command("/msg %s hello unsigned" % name, "  [sent to %s.orvi]: hello unsigned\n" % name)
            wait_until(lambda: [t for t in dm_texts(js) if "hello unsigned" in t], what="the message at js")
            # Among unsigned records there is no takeover either.
            rival = record_json(name, js2.peer_id)
            for n in (a, b):
                self.assertFalse(js2.kad_put_to(key, rival, addr=n.addr)["answered"], n.label)
                self.assertEqual(js.kad_get_from(key, addr=n.addr), value)
            self.assertEqual(resolve(b, name), (js.peer_id[:16], UNVERIFIED))
            # The same owner may write its unsigned record again.
            again = record_json(name, js.peer_id, registered=time.time() + 1)
            self.assertTrue(js.kad_put_to(key, again, addr=a.addr)["answered"])

            # js reads a record we signed: the five keys it knows, the rest ignored.
            ours = unique_name("or")
            a.command("/register " + ours, "  ║  %s.orvi is now yours." % ours)
            found = wait_until(lambda: js.kad_get(name_key(ours), timeout_ms=10_000), what="our record at js")
            for _peer, got in found:
                rec = decode(got)
                self.assertEqual((rec["name"], rec["peer_id"]), (ours, a.peer_id))
                self.assertEqual(len(rec["signature"]), 64)
            self.assertEqual(a.quit(), 0)
            self.assertEqual(b.quit(), 0)


class PinnedNameTest(unittest.TestCase):
    """R resolved the name to its owner; then the owner goes away and the
    attacker's record is the only one there is."""

    def test_pinned_owner_is_kept_and_the_conflict_shown(self):
        name = unique_name("pn")
        key = name_key(name)
        nodes = []
        js = None
        try:
            owner = Node(name=name)
            nodes.append(owner)
            stores = [Node(bootstrap=owner.addr) for _ in range(2)]
            nodes += stores
            for s in stores:
                connected(owner, s)
            js = JsPeer(kad=True)
            for n in nodes:
                js.dial(n.addr)
            owner.command("/register " + name, "  ║  %s.orvi is now yours." % name)
            for s in stores:
                wait_until(lambda: js.kad_get_from(key, addr=s.addr), what="the owner's record at " + s.label)
            record = decode(js.kad_get_from(key, addr=stores[0].addr))
            # R joins after the registration: its own store has no copy.
            r = Node(bootstrap=stores[0].addr, env=ROUTING_LOG)
            nodes.append(r)
            connected(stores[0], r)
            # A lookup asks the peers in R's routing table (after identify).
            r.wait_for("Kademlia routing updated: " + stores[0].peer_id)
            js.dial(r.addr)
            self.assertEqual(resolve(r, name), (owner.peer_id[:16], VERIFIED))

            # The owner stops; the stores lose their records (they start
            # again, with R to find the network by).
            self.assertEqual(owner.stop(), 0)
            for s in stores:
                s.kill()
                since = r.mark()
                s.restart(env={"ORVI_BOOTSTRAP": r.addr})
                connected(r, s, since_a=since)
                js.dial(s.addr)
                self.assertIsNone(js.kad_get_from(key, addr=s.addr))
            # The attacker's record for the name, validly signed by itself,
            # is taken where nothing is stored, R's own store included.
            taken = signed_record(js, name, 1, int(time.time()) + 3600)
            for n in stores + [r]:
                self.assertTrue(js.kad_put_to(key, taken, addr=n.addr)["answered"], n.label)
            js.call("kad_put", check=False, key=key.hex(), value=taken.hex(), timeout_ms=10_000)

            start = r.mark()
            shown, trust = resolve(r, name)
            self.assertEqual(shown, owner.peer_id[:16])
            self.assertEqual(trust, conflict_line(name, js.peer_id, owner.peer_id, record["expires"]))
            # Messages go to the pinned owner: it is away, so they wait.
            r.command("/msg %s still yours" % name, "  [queued for %s.orvi]: still yours\n" % name)
            # The warning shows whenever a resolution meets the conflict.
            self.assertGreaterEqual(r.count(conflict_line(name, js.peer_id, owner.peer_id, record["expires"]),
                                            since=start), 1)
            owner.restart(env={"ORVI_BOOTSTRAP": r.addr})
            r.wait_for("  [delivered to %s.orvi]: still yours\n" % name, since=start)
            owner.wait_for("  │ still yours\n")
            self.assertFalse([t for t in dm_texts(js) if "still yours" in t])
        finally:
            if js is not None:
                js.close()
            for n in nodes:
                n.close()

    def test_the_pin_ends_when_the_pinned_record_expires(self):
        """The owner's only record expires soon, and the owner is away.
        Until then no other owner's record is stored; after it, the
        attacker's is, and R, whose pin has ended with the record, resolves
        the name to the attacker without a warning: the risk of a name left
        alone past its expiry."""
        if Ed25519PublicKey is None:
            self.skipTest("needs the cryptography module to sign as the owner")
        name = unique_name("px")
        key = name_key(name)
        nodes = []
        js = None
        try:
            # The owner: its key signs one record for the name, living 20 s,
            # that the stores take; then it is gone.
            owner = Node()
            nodes.append(owner)
            self.assertEqual(owner.stop(), 0)
            expires = int(time.time()) + 20
            short = node_signed_record(owner, name, 1, expires)
            stores = [Node()]
            stores.append(Node(bootstrap=stores[0].addr))
            nodes += stores
            connected(stores[0], stores[1])
            js = JsPeer(kad=True)
            for s in stores:
                js.dial(s.addr)
                self.assertTrue(js.kad_put_to(key, short, addr=s.addr)["answered"], s.label)
            r = Node(bootstrap=stores[0].addr, env=ROUTING_LOG)
            nodes.append(r)
            connected(stores[0], r)
            r.wait_for("Kademlia routing updated: " + stores[0].peer_id)
            self.assertEqual(resolve(r, name), (owner.peer_id[:16], VERIFIED))

            taken = signed_record(js, name, 1, int(time.time()) + 3600)
            for s in stores:
                self.assertFalse(js.kad_put_to(key, taken, addr=s.addr)["answered"], s.label)
            # Past the expiry the stores take the attacker's record.
            time.sleep(max(0.0, expires + 1 - time.time()))
            for s in stores:
                self.assertTrue(js.kad_put_to(key, taken, addr=s.addr)["answered"], s.label)
            js.call("kad_put", check=False, key=key.hex(), value=taken.hex(), timeout_ms=10_000)
            start = r.mark()
            self.assertEqual(resolve(r, name), (js.peer_id[:16], VERIFIED))
            self.assertNotIn("[!]", r.output()[start:])
        finally:
            if js is not None:
                js.close()
            for n in nodes:
                n.close()

if __name__ == "__main__":
    unittest.main()
