// A controllable js-libp2p peer for wire-compatibility tests.
//
// Started by jspeer.py. It listens on /ip4/127.0.0.1/tcp/<port> with TCP,
// Noise, Yamux, Identify and Ping, serves "/orvi/dm/1.0.0" and "/perf/1.0.0",
// takes JSON-line commands on stdin and writes JSON lines (replies and
// events) on stdout. Nothing else goes to stdout; diagnostics go to stderr.
//
// Options (argv, or the environment variable in brackets):
//   --port N                   listen port, 0 = any free port  [ORVI_JS_PORT]
//   --seed HEX                 32-byte Ed25519 seed             [ORVI_JS_SEED]
//   --protocol-version TEXT    Identify protocolVersion         [ORVI_JS_PROTOCOL_VERSION]
//   --agent-version TEXT       Identify agentVersion            [ORVI_JS_AGENT_VERSION]
//   --no-connection-monitor    do not ping connections every 10 s
//                                                               [ORVI_JS_NO_CONNECTION_MONITOR=1]
//   --kad                      run kad-dht on "/orvi/kad/1.0.0" in server mode,
//                              keeping loopback addresses and accepting every
//                              record                           [ORVI_JS_KAD=1]
//
// Commands (one JSON object a line; each gets exactly one reply line with
// the same "id" and "ok": true, or "ok": false and "error"):
//   dial {addr}                         -> peer, remote_addr
//   dm {addr|peer, hex, timeout_ms=10000, full_hex=false}
//                                       -> length, sha256, hex (hex only up to
//                                          1 MiB unless full_hex); responses over
//                                          10 MiB fail
//   dm_many {addr|peer, hex, count=200, timeout_ms=30000}
//                                       -> count, succeeded, failed, identical,
//                                          hex, length, errors, ms
//   set_dm_response {hex | size, delay_ms=0}
//                                       (neither: the default acknowledgement;
//                                          size: byte i is i mod 251)
//   serve_site {dir}                    from then on, inbound DMs whose msg_type
//                                          is "content_request" are answered with
//                                          the file of dir, read and encoded for
//                                          each request, as a node serves its
//                                          site (403 for a path with "..", 404
//                                          when unreadable, 413 when the answer
//                                          would be over 10 MiB); other DMs get
//                                          the set_dm_response answer; no dir:
//                                          off
//   peer_info {peer, wait_ms=5000}      -> identified, protocols, protocol_version,
//                                          agent_version, listen_addrs, certified_addrs
//   connections                         -> connections: [{peer, remote_addr,
//                                          direction, status, streams}]
//   hangup {addr|peer}
//   perf {addr|peer, upload, download, timeout_ms=60000}
//                                       -> uploaded, downloaded, ms, upload_ms, download_ms
// Benchmark commands ("ms" is the elapsed time of the measured part, a float):
//   bench_dial {addr, count, concurrency=1 (no other value), timeout_ms=10000}
//                                       closes the connections to the peer, then
//                                          count times: dial a new connection, wait
//                                          for identify on it, close it
//                                       -> count, ms
//   bench_dm {addr|peer, count, concurrency=1, hex, timeout_ms=10000}
//                                       connects (not timed), then count dm
//                                          requests, each on a new stream, at most
//                                          concurrency in flight -> count, failed, ms
//                                          (errors: up to 10 distinct texts)
//   bench_fetch {addr|peer, path, count, timeout_ms=10000}
//                                       connects (not timed), then count site
//                                          fetches one after another, each on a
//                                          new stream: a "content_request"
//                                          DirectMessage for path, the answer
//                                          read whole and decoded
//                                       -> ms_each (per fetch, from before the
//                                          stream opens to the decoded answer),
//                                          accepted, status, content_type, length,
//                                          sha256 (of the decoded payload),
//                                          wire_length, wire_sha256 (of the
//                                          answer as received; all of the last
//                                          fetch)
//   connect_many {addr, count, timeout_ms=120000}
//                                       count new connections to the peer, one at
//                                          a time, kept open; stops early at the
//                                          deadline or the first failure
//                                       -> count (of those, the ones still open), ms,
//                                          error (only when stopped early)
//   close_all                           closes every connection -> closed
// Kademlia commands (with --kad; keys and values are hex):
//   kad_put {key, value, timeout_ms=30000}
//                                       -> peers (those the put query reported)
//   kad_get {key, timeout_ms=30000}     -> records: [{peer, hex, ms}] (every value
//                                          event of the lookup, ms after its start),
//                                          ms, error (if the lookup ended with one)
//   kad_closest {key, timeout_ms=30000} -> peers
//   kad_add {addr}                      adds the peer of a /p2p/ address to the
//                                          peer store and the routing table
//   kad_has {key}                       -> has (whether the local store holds it)
//   kad_table                           -> peers in the routing table
//   kad_put_to {addr|peer, key, value, timeout_ms=10000}
//                                       one PUT_VALUE of exactly this record,
//                                          written by hand on a new stream to
//                                          that one peer (nothing stored here,
//                                          no lookup) -> answered (whether an
//                                          answer came before the stream
//                                          ended), echoed (the answer holds
//                                          the same record), error (why the
//                                          stream ended, when it failed)
//   kad_get_from {addr|peer, key, timeout_ms=10000}
//                                       one GET_VALUE to that one peer
//                                       -> answered, hex (its record's value,
//                                          or null), closer (peer ids), error
// Record crafting (always available):
//   sign {hex}                          signs the bytes with this peer's own
//                                          Ed25519 identity key -> signature
//                                          (64 bytes, hex), public_key (32 bytes, hex)
//   quit                                stops the node, replies, exits 0
//                                       (end of stdin does the same)
// mDNS (environment only):
//   ORVI_JS_MDNS=1                run @libp2p/mdns discovery; each discovered
//                                 peer is an event mdns_discovered {peer, addrs}
//   ORVI_JS_MDNS_INTERVAL_MS=N    its query interval (default 10000)
//   ORVI_JS_LISTEN_HOST=IP        listen host instead of 127.0.0.1 (0.0.0.0:
//                                 every interface)
// Events ("event" field): ready {peer_id, addrs, protocol_version,
// agent_version}, connection_open / connection_close {peer, remote_addr,
// direction}, identify {peer, protocol_version, agent_version, protocols,
// listen_addrs, observed_addr}, dm_request {peer, hex},
// dm_request_too_large {peer}, dm_request_failed {peer, error}.
import './promise-polyfill.mjs'

import { createHash } from 'node:crypto'
import { readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { gossipsub } from '@chainsafe/libp2p-gossipsub'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPair, generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { identify } from '@libp2p/identify'
import { kadDHT } from '@libp2p/kad-dht'
import { mdns } from '@libp2p/mdns'
import { peerIdFromString } from '@libp2p/peer-id'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

const DM_PROTOCOL = '/orvi/dm/1.0.0'
const PERF_PROTOCOL = '/perf/1.0.0'
const DM_REQUEST_LIMIT = 1024 * 1024
const DM_RESPONSE_LIMIT = 10 * 1024 * 1024
// Responses longer than this are reported by length and sha256 only,
// unless the command asks for "full_hex".
const DM_REPLY_HEX_LIMIT = 1024 * 1024
const STREAM_LIMIT = 1024
const CHUNK = 64 * 1024

// The CBOR acknowledgement {"accepted": true, "payload": [],
// "content_type": "", "status": 200}.
const DEFAULT_ACK = Buffer.from((
  'a4 68 61 63 63 65 70 74 65 64 f5 67 70 61 79 6c 6f 61 64 80 6c 63 6f 6e ' +
  '74 65 6e 74 5f 74 79 70 65 60 66 73 74 61 74 75 73 18 c8').replaceAll(' ', ''), 'hex')

// ---------------------------------------------------------------- output

function emit (obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

function log (...args) {
  process.stderr.write(`[peer.mjs ${process.pid}] ${args.join(' ')}\n`)
}

function errorText (err) {
  if (err == null) return 'unknown error'
  const name = err.name != null && err.name !== 'Error' ? `${err.name}: ` : ''
  return `${name}${err.message ?? String(err)}`
}

process.on('unhandledRejection', (err) => { log('unhandled rejection:', err?.stack ?? String(err)) })
process.on('uncaughtException', (err) => { log('uncaught exception:', err?.stack ?? String(err)) })

// ---------------------------------------------------------------- options

function parseOptions (argv) {
  const opts = {
    port: Number(process.env.ORVI_JS_PORT ?? 0),
    seed: process.env.ORVI_JS_SEED,
    protocolVersion: process.env.ORVI_JS_PROTOCOL_VERSION,
    agentVersion: process.env.ORVI_JS_AGENT_VERSION,
    connectionMonitor: process.env.ORVI_JS_NO_CONNECTION_MONITOR !== '1',
    kad: process.env.ORVI_JS_KAD === '1'
  }
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i]
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`)
      return argv[++i]
    }
    switch (arg) {
      case '--port': opts.port = Number(value()); break
      case '--seed': opts.seed = value(); break
      case '--protocol-version': opts.protocolVersion = value(); break
      case '--agent-version': opts.agentVersion = value(); break
      case '--no-connection-monitor': opts.connectionMonitor = false; break
      case '--kad': opts.kad = true; break
      default: throw new Error(`unknown argument ${arg}`)
    }
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) {
    throw new Error(`bad port ${opts.port}`)
  }
  if (opts.seed != null && opts.seed !== '' && !/^[0-9a-fA-F]{64}$/.test(opts.seed)) {
    throw new Error('the seed must be 64 hex digits (32 bytes)')
  }
  return opts
}

// ---------------------------------------------------------------- streams

// Reads a stream to its end. Aborts the stream and throws once more than
// `limit` bytes have arrived.
async function readAll (stream, limit, what) {
  const parts = []
  let total = 0
  for await (const chunk of stream.source) {
    const bytes = chunk.subarray()
    total += bytes.length
    if (total > limit) {
      const err = new Error(`${what} exceeds ${limit} bytes`)
      err.name = 'LimitExceeded'
      stream.abort(err)
      throw err
    }
    parts.push(bytes)
  }
  return Buffer.concat(parts, total)
}

function * chunksOf (buf) {
  for (let off = 0; off < buf.length; off += CHUNK) {
    yield buf.subarray(off, Math.min(off + CHUNK, buf.length))
  }
}

// Aborts `stream` when `signal` fires; returns a function removing the hook.
function abortOnSignal (stream, signal) {
  if (signal == null) return () => {}
  const onAbort = () => {
    const err = new Error('timed out')
    err.name = 'TimeoutError'
    stream.abort(err)
  }
  if (signal.aborted) onAbort()
  signal.addEventListener('abort', onAbort, { once: true })
  return () => signal.removeEventListener('abort', onAbort)
}

// Deterministic test pattern: byte i is i mod 251.
function pattern (size) {
  const buf = Buffer.allocUnsafe(size)
  for (let i = 0; i < size; i++) buf[i] = i % 251
  return buf
}

function sha256 (buf) {
  return createHash('sha256').update(buf).digest('hex')
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// ---------------------------------------------------------------- dm records
//
// CBOR of the two "/orvi/dm/1.0.0" records: DirectMessage {from, payload,
// timestamp, signature, msg_type} and DirectMessageResponse {accepted,
// payload, content_type, status}. Maps with text keys in that order, shortest
// heads, byte vectors as arrays of unsigned integers (one byte below 24, two
// bytes from 24 on). Decoding takes the keys in any order, skips unknown
// ones, refuses duplicates and missing fields, and takes arrays of definite
// or indefinite length.

const MIME_TYPES = [
  ['.html', 'text/html'], ['.htm', 'text/html'], ['.css', 'text/css'],
  ['.js', 'application/javascript'], ['.json', 'application/json'],
  ['.png', 'image/png'], ['.jpg', 'image/jpeg'], ['.jpeg', 'image/jpeg'],
  ['.gif', 'image/gif'], ['.svg', 'image/svg+xml'], ['.ico', 'image/x-icon'],
  ['.txt', 'text/plain'], ['.xml', 'application/xml'], ['.wasm', 'application/wasm']
]

function mimeForPath (path) {
  for (const [suffix, type] of MIME_TYPES) {
    if (path.endsWith(suffix)) return type
  }
  return 'application/octet-stream'
}

function headSize (n) {
  return n < 24 ? 1 : n < 0x100 ? 2 : n < 0x10000 ? 3 : n < 0x100000000 ? 5 : 9
}

function writeHead (out, o, major, n) {
  const m = major << 5
  if (n < 24) {
    out[o] = m | n
    return o + 1
  }
  if (n < 0x100) {
    out[o] = m | 24
    out[o + 1] = n
    return o + 2
  }
  if (n < 0x10000) {
    out[o] = m | 25
    out.writeUInt16BE(n, o + 1)
    return o + 3
  }
  if (n < 0x100000000) {
    out[o] = m | 26
    out.writeUInt32BE(n, o + 1)
    return o + 5
  }
  out[o] = m | 27
  out.writeBigUInt64BE(BigInt(n), o + 1)
  return o + 9
}

function textSize (s) {
  const n = Buffer.byteLength(s)
  return headSize(n) + n
}

function writeText (out, o, s) {
  const n = Buffer.byteLength(s)
  o = writeHead(out, o, 3, n)
  return o + out.write(s, o)
}

function byteArraySize (bytes) {
  let big = 0
  for (let i = 0; i < bytes.length; i++) {
    if (bytes[i] >= 24) big++
  }
  return headSize(bytes.length) + bytes.length + big
}

function writeByteArray (out, o, bytes) {
  o = writeHead(out, o, 4, bytes.length)
  for (let i = 0; i < bytes.length; i++) {
    const b = bytes[i]
    if (b < 24) {
      out[o++] = b
    } else {
      out[o++] = 0x18
      out[o++] = b
    }
  }
  return o
}

function encodeDirectMessage ({ from, payload, timestamp, signature = EMPTY, msgType = 'dm' }) {
  const ts = Math.abs(timestamp) - (timestamp < 0 ? 1 : 0)
  const out = Buffer.allocUnsafe(1 + textSize('from') + textSize(from) + textSize('payload') +
    byteArraySize(payload) + textSize('timestamp') + headSize(ts) + textSize('signature') +
    byteArraySize(signature) + textSize('msg_type') + textSize(msgType))
  out[0] = 0xa5
  let o = writeText(out, 1, 'from')
  o = writeText(out, o, from)
  o = writeText(out, o, 'payload')
  o = writeByteArray(out, o, payload)
  o = writeText(out, o, 'timestamp')
  o = writeHead(out, o, timestamp < 0 ? 1 : 0, ts)
  o = writeText(out, o, 'signature')
  o = writeByteArray(out, o, signature)
  o = writeText(out, o, 'msg_type')
  writeText(out, o, msgType)
  return out
}

// The size of the encoded response, counted before anything is written.
function directMessageResponseSize ({ payload, contentType, status }) {
  return 1 + textSize('accepted') + 1 + textSize('payload') + byteArraySize(payload) +
    textSize('content_type') + textSize(contentType) + textSize('status') + headSize(status)
}

function encodeDirectMessageResponse (r, size = directMessageResponseSize(r)) {
  const out = Buffer.allocUnsafe(size)
  out[0] = 0xa4
  let o = writeText(out, 1, 'accepted')
  out[o++] = r.accepted ? 0xf5 : 0xf4
  o = writeText(out, o, 'payload')
  o = writeByteArray(out, o, r.payload)
  o = writeText(out, o, 'content_type')
  o = writeText(out, o, r.contentType)
  o = writeText(out, o, 'status')
  writeHead(out, o, 0, r.status)
  return out
}

const EMPTY = Buffer.alloc(0)

class CborReader {
  constructor (buf) {
    this.buf = buf
    this.pos = 0
  }

  fail (what) {
    const err = new Error(`undecodable CBOR at byte ${this.pos}: ${what}`)
    err.name = 'DecodeError'
    throw err
  }

  byte () {
    if (this.pos >= this.buf.length) this.fail('unexpected end')
    return this.buf[this.pos++]
  }

  // The argument of a head whose additional information is `info`: a
  // Number, a BigInt above 2^53, or -1 for an indefinite length.
  argument (info) {
    if (info < 24) return info
    const b = this.buf
    const p = this.pos
    switch (info) {
      case 24: if (p + 1 > b.length) break; this.pos = p + 1; return b[p]
      case 25: if (p + 2 > b.length) break; this.pos = p + 2; return b.readUInt16BE(p)
      case 26: if (p + 4 > b.length) break; this.pos = p + 4; return b.readUInt32BE(p)
      case 27: {
        if (p + 8 > b.length) break
        this.pos = p + 8
        const v = b.readBigUInt64BE(p)
        return v <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(v) : v
      }
      case 31: return -1
      default: this.fail(`reserved additional information ${info}`)
    }
    return this.fail('unexpected end')
  }

  // The next item's head: [major type, argument].
  head () {
    const ib = this.byte()
    return [ib >> 5, this.argument(ib & 31)]
  }

  definiteLength (n) {
    if (typeof n !== 'number' || n < 0) this.fail('a definite length was expected')
    if (n > this.buf.length - this.pos) this.fail('length beyond the end')
    return n
  }

  text () {
    const [major, n] = this.head()
    if (major !== 3) this.fail('a text string was expected')
    const len = this.definiteLength(n)
    const s = this.buf.toString('utf8', this.pos, this.pos + len)
    this.pos += len
    return s
  }

  bool () {
    const b = this.byte()
    if (b === 0xf5) return true
    if (b === 0xf4) return false
    return this.fail('a boolean was expected')
  }

  uint (max) {
    const [major, n] = this.head()
    if (major !== 0 || n < 0 || n > max) this.fail(`an unsigned integer up to ${max} was expected`)
    return n
  }

  int64 () {
    const [major, n] = this.head()
    if ((major !== 0 && major !== 1) || n === -1) this.fail('an integer was expected')
    const v = major === 0 ? BigInt(n) : -1n - BigInt(n)
    if (v > 0x7fffffffffffffffn || v < -0x8000000000000000n) this.fail('integer out of 64-bit range')
    return v >= BigInt(Number.MIN_SAFE_INTEGER) && v <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(v) : v
  }

  // An array of unsigned integers 0..255 as a Buffer.
  byteArray () {
    const [major, n] = this.head()
    if (major !== 4) this.fail('an array of bytes was expected')
    const b = this.buf
    const indefinite = n === -1
    // Each element takes at least one byte.
    const count = indefinite ? b.length - this.pos : this.definiteLength(n)
    const out = Buffer.allocUnsafe(count)
    let p = this.pos
    let i = 0
    for (; indefinite || i < count; i++) {
      if (p >= b.length) {
        this.pos = p
        this.fail('unexpected end')
      }
      const e = b[p++]
      if (e < 24) {
        out[i] = e
      } else if (e === 0x18 && p < b.length) {
        out[i] = b[p++]
      } else if (e === 0xff && indefinite) {
        break
      } else {
        // a longer head for a small value
        this.pos = p - 1
        out[i] = this.uint(255)
        p = this.pos
      }
    }
    this.pos = p
    return indefinite ? out.subarray(0, i) : out
  }

  skip () {
    const [major, n] = this.head()
    switch (major) {
      case 0: case 1: case 7: return
      case 2: case 3:
        if (n === -1) {
          while (this.buf[this.pos] !== 0xff) this.skip()
          this.pos++
        } else {
          this.pos += this.definiteLength(n)
        }
        return
      case 4: case 5: {
        const per = major === 5 ? 2 : 1
        if (n === -1) {
          while (this.byte() !== 0xff) {
            this.pos--
            for (let k = 0; k < per; k++) this.skip()
          }
        } else {
          for (let i = 0; i < this.definiteLength(n) * per; i++) this.skip()
        }
        return
      }
      case 6: this.skip(); return
    }
  }

  // Calls read(key) for each entry of a map; read returns false for an
  // unknown key, whose value is then skipped.
  map (read) {
    const [major, n] = this.head()
    if (major !== 5) this.fail('a map was expected')
    const seen = new Set()
    for (let i = 0; n === -1 || i < n; i++) {
      if (n === -1 && this.buf[this.pos] === 0xff) {
        this.pos++
        break
      }
      const key = this.text()
      if (seen.has(key)) this.fail(`duplicate field ${key}`)
      seen.add(key)
      if (!read(key)) this.skip()
    }
    return seen
  }

  end () {
    if (this.pos !== this.buf.length) this.fail('trailing bytes')
  }
}

function needFields (seen, names, reader) {
  for (const name of names) {
    if (!seen.has(name)) reader.fail(`missing field ${name}`)
  }
}

function decodeDirectMessage (buf) {
  const r = new CborReader(buf)
  const m = { msgType: 'dm' }
  const seen = r.map((key) => {
    switch (key) {
      case 'from': m.from = r.text(); return true
      case 'payload': m.payload = r.byteArray(); return true
      case 'timestamp': m.timestamp = r.int64(); return true
      case 'signature': m.signature = r.byteArray(); return true
      case 'msg_type': m.msgType = r.text(); return true
      default: return false
    }
  })
  needFields(seen, ['from', 'payload', 'timestamp', 'signature'], r)
  r.end()
  return m
}

function decodeDirectMessageResponse (buf) {
  const r = new CborReader(buf)
  const m = {}
  const seen = r.map((key) => {
    switch (key) {
      case 'accepted': m.accepted = r.bool(); return true
      case 'payload': m.payload = r.byteArray(); return true
      case 'content_type': m.contentType = r.text(); return true
      case 'status': m.status = r.uint(0xffff); return true
      default: return false
    }
  })
  needFields(seen, ['accepted', 'payload', 'content_type', 'status'], r)
  r.end()
  return m
}

// ---------------------------------------------------------------- kademlia

const KAD_OPTIONS = {
  protocol: '/orvi/kad/1.0.0',
  clientMode: false,
  // The default mapper drops loopback addresses, which are all we have.
  peerInfoMapper: (peer) => peer
}

// kad-dht picks a validator and a selector by the key's first path segment
// ("/pk/..."); our keys are raw hashes. Fall back to accepting every record
// and keeping the first. The maps are copied at creation, so they are
// extended afterwards, through their prototypes.
function acceptEveryRecord (dht) {
  const fallback = (value) => new Proxy({}, { get: (target, name) => typeof name === 'string' ? value : undefined })
  Object.setPrototypeOf(dht.validators, fallback(async () => {}))
  Object.setPrototypeOf(dht.selectors, fallback(() => 0))
}

// Hand-written Kademlia messages (the libp2p kad-dht protobuf), so that a
// test can send one exact record to one peer and see whether it answers.
// Message: type = 1 (PUT_VALUE 0, GET_VALUE 1), key = 2, record = 3,
// closerPeers = 8 (id = 1); Record: key = 1, value = 2, timeReceived = 5.
const KAD_MESSAGE_LIMIT = 64 * 1024

function pbVarintField (field, n) {
  return Buffer.concat([uvarint(field << 3), uvarint(n)])
}

function pbBytesField (field, bytes) {
  return Buffer.concat([uvarint((field << 3) | 2), uvarint(bytes.length), bytes])
}

// The fields of one protobuf message: [{field, wire, value}], where value
// is a number (varint) or a Buffer (length-delimited; fixed widths too).
function pbFields (buf) {
  const out = []
  let o = 0
  const varint = () => {
    let n = 0
    let mul = 1
    for (;;) {
      if (o >= buf.length) throw new Error('truncated protobuf varint')
      const b = buf[o++]
      n += (b & 0x7f) * mul
      if ((b & 0x80) === 0) return n
      mul *= 128
      if (mul > 2 ** 63) throw new Error('protobuf varint too long')
    }
  }
  while (o < buf.length) {
    const tag = varint()
    const field = Math.floor(tag / 8)
    const wire = tag & 7
    let value
    if (wire === 0) {
      value = varint()
    } else if (wire === 2 || wire === 1 || wire === 5) {
      const len = wire === 2 ? varint() : wire === 1 ? 8 : 4
      if (o + len > buf.length) throw new Error('truncated protobuf field')
      value = buf.subarray(o, o + len)
      o += len
    } else {
      throw new Error(`unsupported protobuf wire type ${wire}`)
    }
    out.push({ field, wire, value })
  }
  return out
}

function kadRequest (type, key, value) {
  const parts = [pbVarintField(1, type), pbBytesField(2, key)]
  if (value != null) {
    parts.push(pbBytesField(3, Buffer.concat([pbBytesField(1, key), pbBytesField(2, value),
      pbBytesField(5, Buffer.from(new Date().toISOString()))])))
  }
  const body = Buffer.concat(parts)
  return Buffer.concat([uvarint(body.length), body])
}

// Reads one length-prefixed message; null when the stream ends first.
async function readKadMessage (stream) {
  let buf = Buffer.alloc(0)
  for await (const chunk of stream.source) {
    buf = Buffer.concat([buf, chunk.subarray()])
    let len = 0
    let mul = 1
    let o = 0
    for (; o < buf.length && o < 10; o++) {
      len += (buf[o] & 0x7f) * mul
      mul *= 128
      if ((buf[o] & 0x80) === 0) break
    }
    if (o >= buf.length) continue // the length is not complete yet
    if (len > KAD_MESSAGE_LIMIT) throw new Error(`answer of ${len} bytes is over the limit`)
    if (buf.length >= o + 1 + len) return buf.subarray(o + 1, o + 1 + len)
  }
  return null
}

// The record value (or null) and closer peer ids of a Kademlia answer.
function kadAnswer (message) {
  let hex = null
  const closer = []
  for (const f of pbFields(message)) {
    if (f.field === 3 && f.wire === 2) {
      for (const r of pbFields(f.value)) {
        if (r.field === 2 && r.wire === 2) hex = Buffer.from(r.value).toString('hex')
      }
    } else if (f.field === 8 && f.wire === 2) {
      for (const p of pbFields(f.value)) {
        if (p.field === 1 && p.wire === 2) {
          try {
            closer.push(peerIdFromMultihashBytes(p.value))
          } catch {
            closer.push(null)
          }
        }
      }
    }
  }
  return { hex, closer }
}

const BASE58 = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz'

function base58 (bytes) {
  let n = 0n
  for (const b of bytes) n = n * 256n + BigInt(b)
  let out = ''
  while (n > 0n) {
    out = BASE58[Number(n % 58n)] + out
    n /= 58n
  }
  for (const b of bytes) {
    if (b !== 0) break
    out = '1' + out
  }
  return out
}

// A peer id as text, checked by parsing it.
function peerIdFromMultihashBytes (bytes) {
  return peerIdFromString(base58(bytes)).toString()
}

// One request on a new Kademlia stream to the peer; the answer (bytes) or
// null when the stream ended without one, and the error that ended it.
async function kadExchange (cmd, request) {
  const timeoutMs = cmd.timeout_ms ?? 10_000
  const signal = AbortSignal.timeout(timeoutMs)
  const stream = await node.dialProtocol(targetOf(cmd), KAD_OPTIONS.protocol, { signal })
  const unhook = abortOnSignal(stream, signal)
  try {
    const sent = stream.sink([request])
    let answer = null
    let error = null
    try {
      answer = await readKadMessage(stream)
    } catch (err) {
      error = signal.aborted ? `no answer and no end of the stream within ${timeoutMs} ms` : errorText(err)
    }
    await sent.catch((err) => { error ??= errorText(err) })
    await stream.close().catch(() => {})
    return { answer, error }
  } finally {
    unhook()
  }
}

const kadCommands = {
  async kad_put_to (cmd) {
    const key = hexBytes(cmd.key)
    const value = hexBytes(cmd.value)
    const { answer, error } = await kadExchange(cmd, kadRequest(0, key, value))
    const reply = { ok: true, answered: answer != null, echoed: false, error }
    if (answer != null) reply.echoed = kadAnswer(answer).hex === value.toString('hex')
    return reply
  },

  async kad_get_from (cmd) {
    const { answer, error } = await kadExchange(cmd, kadRequest(1, hexBytes(cmd.key)))
    if (answer == null) return { ok: true, answered: false, hex: null, closer: [], error }
    return { ok: true, answered: true, ...kadAnswer(answer), error }
  },

  async kad_put (cmd) {
    const peers = []
    for await (const ev of node.services.dht.put(hexBytes(cmd.key), hexBytes(cmd.value), { signal: AbortSignal.timeout(cmd.timeout_ms ?? 30_000) })) {
      if (ev.name === 'PEER_RESPONSE') peers.push(ev.from.toString())
    }
    return { ok: true, peers }
  },

  async kad_get (cmd) {
    const records = []
    let error = null
    const started = performance.now()
    try {
      for await (const ev of node.services.dht.get(hexBytes(cmd.key), { signal: AbortSignal.timeout(cmd.timeout_ms ?? 30_000) })) {
        if (ev.name === 'VALUE') records.push({ peer: ev.from.toString(), hex: Buffer.from(ev.value).toString('hex'), ms: performance.now() - started })
      }
    } catch (err) {
      error = errorText(err)
    }
    return { ok: true, records, error, ms: performance.now() - started }
  },

  async kad_closest (cmd) {
    const peers = []
    for await (const ev of node.services.dht.getClosestPeers(hexBytes(cmd.key), { signal: AbortSignal.timeout(cmd.timeout_ms ?? 30_000) })) {
      if (ev.name === 'FINAL_PEER') peers.push(ev.peer.id.toString())
    }
    return { ok: true, peers }
  },

  async kad_add (cmd) {
    const addr = multiaddr(cmd.addr)
    const peer = peerIdFromString(addr.getPeerId())
    await node.peerStore.merge(peer, { multiaddrs: [addr.decapsulateCode(421)] })
    await node.services.dht.routingTable.add(peer)
    return { ok: true }
  },

  async kad_has (cmd) {
    try {
      await node.services.dht.contentFetching.getLocal(hexBytes(cmd.key))
      return { ok: true, has: true }
    } catch {
      return { ok: true, has: false }
    }
  },

  async kad_table () {
    return { ok: true, peers: [...node.services.dht.routingTable.kb.toIterable()].map((c) => c.peerId.toString()) }
  }
}

// ---------------------------------------------------------------- node

const opts = parseOptions(process.argv.slice(2))

// Made here rather than by libp2p, so that "sign" can use it.
const privateKey = opts.seed != null && opts.seed !== ''
  ? await generateKeyPairFromSeed('Ed25519', Uint8Array.from(Buffer.from(opts.seed, 'hex')))
  : await generateKeyPair('Ed25519')

// ---------------------------------------------------------------- mDNS options

const mdnsEnabled = process.env.ORVI_JS_MDNS === '1'
const mdnsLibp2pOptions = {}
if (mdnsEnabled) {
  mdnsLibp2pOptions.peerDiscovery = [mdns({ interval: Number(process.env.ORVI_JS_MDNS_INTERVAL_MS ?? 10_000) })]
}
if (process.env.ORVI_JS_LISTEN_HOST != null && process.env.ORVI_JS_LISTEN_HOST !== '') {
  mdnsLibp2pOptions.addresses = { listen: [`/ip4/${process.env.ORVI_JS_LISTEN_HOST}/tcp/${opts.port}`] }
}

const node = await createLibp2p({
  start: false,
  privateKey,
  ...mdnsLibp2pOptions,
  addresses: mdnsLibp2pOptions.addresses ?? { listen: [`/ip4/127.0.0.1/tcp/${opts.port}`] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionManager: {
    // Every local test node dials from 127.0.0.1: lift the per-host limits.
    allow: ['/ip4/127.0.0.0/ipcidr/8'],
    inboundConnectionThreshold: 100_000,
    maxIncomingPendingConnections: 1000,
    // connect_many keeps thousands of connections to one peer open.
    maxConnections: 10_000
  },
  connectionGater: {
    denyDialMultiaddr: async () => false,
    denyDialPeer: async () => false,
    denyInboundConnection: async () => false,
    denyOutboundConnection: async () => false
  },
  connectionMonitor: { enabled: opts.connectionMonitor },
  services: {
    ...gossipServices(),
    identify: identify(opts.agentVersion != null ? { agentVersion: opts.agentVersion } : {}),
    ping: ping(),
    ...(opts.kad ? { dht: kadDHT(KAD_OPTIONS) } : {})
  }
})
if (opts.kad) acceptEveryRecord(node.services.dht)

// js derives protocolVersion from the identify protocol prefix, which would
// also rename the identify protocol; set the advertised value directly.
if (opts.protocolVersion != null) {
  node.services.identify.host.protocolVersion = opts.protocolVersion
}

// ---------------------------------------------------------------- events

const identified = new Map() // peer id -> time of the last identify
// Open connections (by connection id) whose identify has completed, and the
// bench_dial waiters for the others.
const identifiedConns = new Set()
const identifyWaiters = new Map() // connection id -> function

node.addEventListener('connection:open', (evt) => {
  const c = evt.detail
  emit({ event: 'connection_open', peer: c.remotePeer.toString(), remote_addr: c.remoteAddr.toString(), direction: c.direction })
})
node.addEventListener('connection:close', (evt) => {
  const c = evt.detail
  identifiedConns.delete(c.id)
  identifyWaiters.get(c.id)?.(new Error('the connection closed before identify completed'))
  emit({ event: 'connection_close', peer: c.remotePeer.toString(), remote_addr: c.remoteAddr.toString(), direction: c.direction })
})
node.addEventListener('peer:identify', (evt) => {
  const r = evt.detail
  const peer = r.peerId.toString()
  identified.set(peer, Date.now())
  const connId = r.connection?.id
  if (connId != null && r.connection.status === 'open') {
    identifiedConns.add(connId)
    identifyWaiters.get(connId)?.()
  }
  emit({
    event: 'identify',
    peer,
    protocol_version: r.protocolVersion ?? null,
    agent_version: r.agentVersion ?? null,
    protocols: r.protocols,
    listen_addrs: r.listenAddrs.map((a) => a.toString()),
    observed_addr: r.observedAddr?.toString() ?? null
  })
})

// ---------------------------------------------------------------- mDNS events

if (mdnsEnabled) {
  node.addEventListener('peer:discovery', (evt) => {
    emit({
      event: 'mdns_discovered',
      peer: evt.detail.id.toString(),
      addrs: evt.detail.multiaddrs.map((a) => a.toString())
    })
  })
}

// ---------------------------------------------------------------- handlers

let dmResponse = DEFAULT_ACK
let dmResponseDelayMs = 0
// The site directory served to "content_request" messages (serve_site).
let siteDir = null

function refusal (text, contentType, status) {
  return { accepted: false, payload: Buffer.from(text), contentType, status }
}

// The encoded answer to a "content_request" for a file of `dir`, read and
// encoded for each request; null when `request` is not one.
async function siteAnswer (dir, request) {
  let message
  try {
    message = decodeDirectMessage(request)
  } catch {
    return null
  }
  if (message.msgType !== 'content_request') return null
  const clean = message.payload.toString('utf8').replace(/^\/+/, '') || 'index.html'
  if (clean.includes('..')) return encodeDirectMessageResponse(refusal('403 Forbidden', 'text/plain', 403))
  let data
  try {
    data = await readFile(join(dir, clean))
  } catch {
    return encodeDirectMessageResponse(refusal('<h1>404 - Not Found</h1>', 'text/html', 404))
  }
  const answer = { accepted: true, payload: data, contentType: mimeForPath(clean), status: 200 }
  const size = directMessageResponseSize(answer)
  // No requester reads an answer over the limit.
  if (size > DM_RESPONSE_LIMIT) return encodeDirectMessageResponse(refusal('413 Payload Too Large', 'text/plain', 413))
  return encodeDirectMessageResponse(answer, size)
}

await node.handle(DM_PROTOCOL, ({ stream, connection }) => {
  const peer = connection.remotePeer.toString()
  void (async () => {
    let request
    try {
      request = await readAll(stream, DM_REQUEST_LIMIT, 'request')
    } catch (err) {
      if (err.name === 'LimitExceeded') {
        emit({ event: 'dm_request_too_large', peer })
      } else {
        emit({ event: 'dm_request_failed', peer, error: errorText(err) })
      }
      return
    }
    emit({ event: 'dm_request', peer, hex: request.toString('hex') })
    try {
      const response = (siteDir != null ? await siteAnswer(siteDir, request) : null) ?? dmResponse
      if (dmResponseDelayMs > 0) await delay(dmResponseDelayMs)
      await stream.sink(chunksOf(response))
      await stream.close()
    } catch (err) {
      log(`dm response to ${peer} failed: ${errorText(err)}`)
      stream.abort(err)
    }
  })()
}, { maxInboundStreams: STREAM_LIMIT, maxOutboundStreams: STREAM_LIMIT })

function * zeroes (count) {
  const block = new Uint8Array(CHUNK)
  while (count > 0) {
    const n = Math.min(count, CHUNK)
    yield n === CHUNK ? block : block.subarray(0, n)
    count -= n
  }
}

await node.handle(PERF_PROTOCOL, ({ stream, connection }) => {
  void (async () => {
    try {
      const header = []
      let headerLen = 0
      for await (const chunk of stream.source) {
        if (headerLen < 8) {
          const bytes = chunk.subarray()
          header.push(bytes.subarray(0, 8 - headerLen))
          headerLen += Math.min(bytes.length, 8 - headerLen)
        }
      }
      if (headerLen < 8) throw new Error('perf request without an 8-byte length')
      const want = Buffer.concat(header).readBigUInt64BE(0)
      if (want > BigInt(Number.MAX_SAFE_INTEGER)) throw new Error('perf download size too large')
      await stream.sink(zeroes(Number(want)))
      await stream.close()
    } catch (err) {
      log(`perf stream from ${connection.remotePeer} failed: ${errorText(err)}`)
      stream.abort(err)
    }
  })()
}, { maxInboundStreams: STREAM_LIMIT, maxOutboundStreams: STREAM_LIMIT })

// ---------------------------------------------------------------- commands

function targetOf (cmd) {
  if (cmd.addr != null) return multiaddr(cmd.addr)
  if (cmd.peer != null) return peerIdFromString(cmd.peer)
  throw new Error('command needs "addr" or "peer"')
}

function hexBytes (hex) {
  if (hex == null) return Buffer.alloc(0)
  if (typeof hex !== 'string' || hex.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(hex)) {
    throw new Error('"hex" must be an even-length hex string')
  }
  return Buffer.from(hex, 'hex')
}

// One request/response exchange on a fresh stream. `open` yields the stream.
async function dmExchange (open, request, timeoutMs) {
  const signal = AbortSignal.timeout(timeoutMs)
  const stream = await open(signal)
  const unhook = abortOnSignal(stream, signal)
  try {
    const [, response] = await Promise.all([
      stream.sink(chunksOf(request)),
      readAll(stream, DM_RESPONSE_LIMIT, 'response')
    ])
    await stream.close().catch(() => {})
    return response
  } catch (err) {
    stream.abort(err)
    if (signal.aborted) {
      const e = new Error(`no complete response within ${timeoutMs} ms`)
      e.name = 'TimeoutError'
      throw e
    }
    throw err
  } finally {
    unhook()
  }
}

function dmReply (response, cmd) {
  const reply = { ok: true, length: response.length, sha256: sha256(response) }
  if (response.length <= DM_REPLY_HEX_LIMIT || cmd.full_hex === true) {
    reply.hex = response.toString('hex')
  }
  return reply
}

async function peerInfo (peerId, waitMs) {
  const key = peerId.toString()
  const deadline = Date.now() + waitMs
  while (!identified.has(key) && Date.now() < deadline) {
    await delay(50)
  }
  let peer
  try {
    peer = await node.peerStore.get(peerId)
  } catch (err) {
    if (err.name === 'NotFoundError') return { ok: false, error: `peer ${key} is not in the peer store` }
    throw err
  }
  const text = (name) => {
    const v = peer.metadata.get(name)
    return v == null ? null : Buffer.from(v).toString('utf8')
  }
  return {
    ok: true,
    peer: key,
    identified: identified.has(key),
    protocols: peer.protocols,
    protocol_version: text('ProtocolVersion'),
    agent_version: text('AgentVersion'),
    listen_addrs: peer.addresses.map((a) => a.multiaddr.toString()),
    certified_addrs: peer.addresses.filter((a) => a.isCertified).map((a) => a.multiaddr.toString())
  }
}

// Resolves once identify has completed on `conn` (from this side).
function identifyDone (conn, timeoutMs) {
  if (identifiedConns.has(conn.id)) return Promise.resolve()
  if (conn.status !== 'open') return Promise.reject(new Error('the connection closed before identify completed'))
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => finish(new Error(`no identify within ${timeoutMs} ms`)), timeoutMs)
    const finish = (err) => {
      clearTimeout(timer)
      identifyWaiters.delete(conn.id)
      if (err != null) reject(err)
      else resolve()
    }
    identifyWaiters.set(conn.id, finish)
  })
}

function positiveCount (cmd) {
  const count = cmd.count
  if (!Number.isSafeInteger(count) || count < 1) throw new Error('"count" must be a positive integer')
  return count
}

// The peer ID named by a multiaddr command target ("/p2p/..." required).
function peerOfAddr (cmd) {
  if (cmd.addr == null) throw new Error('command needs "addr"')
  const ma = multiaddr(cmd.addr)
  const id = ma.getPeerId()
  if (id == null) throw new Error('"addr" must end with /p2p/<peer id>')
  return { ma, peerId: peerIdFromString(id) }
}

const commands = {
  async dial (cmd) {
    const conn = await node.dial(targetOf(cmd), { signal: AbortSignal.timeout(cmd.timeout_ms ?? 10_000) })
    return { ok: true, peer: conn.remotePeer.toString(), remote_addr: conn.remoteAddr.toString() }
  },

  async dm (cmd) {
    const target = targetOf(cmd)
    const request = hexBytes(cmd.hex)
    const response = await dmExchange(
      (signal) => node.dialProtocol(target, DM_PROTOCOL, { signal, maxOutboundStreams: STREAM_LIMIT }),
      request, cmd.timeout_ms ?? 10_000)
    return dmReply(response, cmd)
  },

  async dm_many (cmd) {
    const count = cmd.count ?? 200
    const timeoutMs = cmd.timeout_ms ?? 30_000
    const request = hexBytes(cmd.hex)
    const conn = await node.dial(targetOf(cmd), { signal: AbortSignal.timeout(timeoutMs) })
    const started = Date.now()
    const results = await Promise.allSettled(Array.from({ length: count }, () => dmExchange(
      (signal) => conn.newStream(DM_PROTOCOL, { signal, maxOutboundStreams: STREAM_LIMIT }),
      request, timeoutMs)))
    const ok = results.filter((r) => r.status === 'fulfilled').map((r) => r.value)
    const errors = [...new Set(results.filter((r) => r.status === 'rejected').map((r) => errorText(r.reason)))]
    const first = ok[0]
    return {
      ok: true,
      count,
      succeeded: ok.length,
      failed: count - ok.length,
      identical: ok.length > 0 && ok.every((r) => r.equals(first)),
      hex: first != null && first.length <= DM_REPLY_HEX_LIMIT ? first.toString('hex') : null,
      length: first?.length ?? null,
      errors: errors.slice(0, 10),
      ms: Date.now() - started
    }
  },

  async set_dm_response (cmd) {
    if (cmd.size != null) {
      if (!Number.isInteger(cmd.size) || cmd.size < 0) throw new Error('"size" must be a non-negative integer')
      dmResponse = pattern(cmd.size)
    } else if (cmd.hex != null) {
      dmResponse = hexBytes(cmd.hex)
    } else {
      dmResponse = DEFAULT_ACK
    }
    dmResponseDelayMs = cmd.delay_ms ?? 0
    return { ok: true, length: dmResponse.length, sha256: sha256(dmResponse) }
  },

  async serve_site (cmd) {
    if (cmd.dir != null && (typeof cmd.dir !== 'string' || cmd.dir === '')) throw new Error('"dir" must be a directory path')
    siteDir = cmd.dir ?? null
    return { ok: true }
  },

  async peer_info (cmd) {
    if (cmd.peer == null) throw new Error('command needs "peer"')
    return peerInfo(peerIdFromString(cmd.peer), cmd.wait_ms ?? 5000)
  },

  async connections () {
    return {
      ok: true,
      connections: node.getConnections().map((c) => ({
        peer: c.remotePeer.toString(),
        remote_addr: c.remoteAddr.toString(),
        direction: c.direction,
        status: c.status,
        streams: c.streams.length
      }))
    }
  },

  async hangup (cmd) {
    await node.hangUp(targetOf(cmd))
    return { ok: true }
  },

  async perf (cmd) {
    const upload = cmd.upload ?? 0
    const download = cmd.download ?? 0
    if (!Number.isSafeInteger(upload) || upload < 0 || !Number.isSafeInteger(download) || download < 0) {
      throw new Error('"upload" and "download" must be non-negative integers')
    }
    const timeoutMs = cmd.timeout_ms ?? 60_000
    const signal = AbortSignal.timeout(timeoutMs)
    const started = performance.now()
    const stream = await node.dialProtocol(targetOf(cmd), PERF_PROTOCOL, { signal })
    const unhook = abortOnSignal(stream, signal)
    try {
      const header = Buffer.alloc(8)
      header.writeBigUInt64BE(BigInt(download))
      let uploadDone = 0
      const send = (async () => {
        await stream.sink((function * () { yield header; yield * zeroes(upload) })())
        uploadDone = performance.now()
      })()
      let received = 0
      let firstByte = null
      const recv = (async () => {
        for await (const chunk of stream.source) {
          if (firstByte == null) firstByte = performance.now()
          received += chunk.byteLength
        }
      })()
      await Promise.all([send, recv])
      const done = performance.now()
      if (received !== download) throw new Error(`perf server sent ${received} bytes, expected ${download}`)
      return {
        ok: true,
        uploaded: upload,
        downloaded: received,
        ms: done - started,
        upload_ms: uploadDone - started,
        download_ms: done - (firstByte ?? uploadDone)
      }
    } catch (err) {
      stream.abort(err)
      if (signal.aborted) throw new Error(`perf did not finish within ${timeoutMs} ms`)
      throw err
    } finally {
      unhook()
    }
  },

  async bench_dial (cmd) {
    const count = positiveCount(cmd)
    // js joins concurrent dials to one peer into a single dial, even forced
    // ones: only one dial at a time measures new connections.
    if ((cmd.concurrency ?? 1) !== 1) throw new Error('js-libp2p dials one peer one connection at a time: "concurrency" must be 1')
    const timeoutMs = cmd.timeout_ms ?? 10_000
    const { ma, peerId } = peerOfAddr(cmd)
    await node.hangUp(peerId)
    const started = performance.now()
    for (let i = 0; i < count; i++) {
      // force: a new connection even if js still tracks one to this peer
      const conn = await node.dial(ma, { force: true, signal: AbortSignal.timeout(timeoutMs) })
      try {
        await identifyDone(conn, timeoutMs)
      } finally {
        await conn.close().catch((err) => conn.abort(err))
      }
    }
    return { ok: true, count, ms: performance.now() - started }
  },

  async bench_dm (cmd) {
    const count = positiveCount(cmd)
    const concurrency = cmd.concurrency ?? 1
    if (!Number.isSafeInteger(concurrency) || concurrency < 1) throw new Error('"concurrency" must be a positive integer')
    const timeoutMs = cmd.timeout_ms ?? 10_000
    const request = hexBytes(cmd.hex)
    const conn = await node.dial(targetOf(cmd), { signal: AbortSignal.timeout(timeoutMs) })
    let next = 0
    let failed = 0
    const errors = new Set()
    const worker = async () => {
      while (next < count) {
        next++
        try {
          await dmExchange(
            (signal) => conn.newStream(DM_PROTOCOL, { signal, maxOutboundStreams: STREAM_LIMIT }),
            request, timeoutMs)
        } catch (err) {
          failed++
          if (errors.size < 10) errors.add(errorText(err))
        }
      }
    }
    const started = performance.now()
    await Promise.all(Array.from({ length: Math.min(concurrency, count) }, worker))
    return { ok: true, count, failed, ms: performance.now() - started, errors: [...errors] }
  },

  async bench_fetch (cmd) {
    const count = positiveCount(cmd)
    if (typeof cmd.path !== 'string') throw new Error('command needs "path"')
    const timeoutMs = cmd.timeout_ms ?? 10_000
    const conn = await node.dial(targetOf(cmd), { signal: AbortSignal.timeout(timeoutMs) })
    const from = node.peerId.toString()
    const path = Buffer.from(cmd.path)
    const msEach = []
    let wire = null
    let answer = null
    for (let i = 0; i < count; i++) {
      const started = performance.now()
      const request = encodeDirectMessage({ from, payload: path, timestamp: Math.floor(Date.now() / 1000), msgType: 'content_request' })
      wire = await dmExchange(
        (signal) => conn.newStream(DM_PROTOCOL, { signal, maxOutboundStreams: STREAM_LIMIT }),
        request, timeoutMs)
      answer = decodeDirectMessageResponse(wire)
      msEach.push(performance.now() - started)
    }
    return {
      ok: true,
      count,
      ms_each: msEach,
      accepted: answer.accepted,
      status: answer.status,
      content_type: answer.contentType,
      length: answer.payload.length,
      sha256: sha256(answer.payload),
      wire_length: wire.length,
      wire_sha256: sha256(wire)
    }
  },

  async connect_many (cmd) {
    const count = positiveCount(cmd)
    const { ma } = peerOfAddr(cmd)
    const deadline = Date.now() + (cmd.timeout_ms ?? 120_000)
    const started = performance.now()
    let error = null
    const opened = []
    // One at a time: js merges concurrent dials to the same peer into one.
    for (let i = 0; i < count; i++) {
      const left = deadline - Date.now()
      if (left <= 0) {
        error = `deadline reached after ${i} connections`
        break
      }
      try {
        opened.push(await node.dial(ma, { force: true, signal: AbortSignal.timeout(Math.min(left, 10_000)) }))
      } catch (err) {
        error = `connection ${i + 1} failed: ${errorText(err)}`
        break
      }
    }
    const ms = performance.now() - started
    const open = opened.filter((c) => c.status === 'open').length
    const reply = { ok: true, count: open, ms }
    if (error != null) reply.error = error
    return reply
  },

  async sign (cmd) {
    const signature = await privateKey.sign(hexBytes(cmd.hex))
    return {
      ok: true,
      signature: Buffer.from(signature).toString('hex'),
      public_key: Buffer.from(privateKey.publicKey.raw).toString('hex')
    }
  },

  async close_all () {
    const conns = node.getConnections()
    await Promise.all(conns.map((c) => c.close().catch((err) => c.abort(err))))
    return { ok: true, closed: conns.length }
  },

  ...(opts.kad ? kadCommands : {})
}

let stopping = false

async function quit (code) {
  if (stopping) return
  stopping = true
  try {
    await node.stop()
  } catch (err) {
    log('stop failed:', errorText(err))
  }
  return code
}

async function run (line) {
  let cmd
  try {
    cmd = JSON.parse(line)
  } catch {
    emit({ id: null, ok: false, error: 'the line is not JSON' })
    return
  }
  const id = cmd?.id ?? null
  if (cmd?.cmd === 'quit') {
    await quit(0)
    emit({ id, ok: true })
    process.exit(0)
  }
  const fn = Object.hasOwn(commands, cmd?.cmd) ? commands[cmd.cmd] : undefined
  if (fn == null) {
    emit({ id, ok: false, error: `unknown command ${JSON.stringify(cmd?.cmd)}` })
    return
  }
  try {
    const reply = await fn(cmd)
    emit({ id, ...reply })
  } catch (err) {
    emit({ id, ok: false, error: errorText(err) })
  }
}

// ---------------------------------------------------------------- gossipsub
//
// GossipSub runs only when ORVI_JS_GOSSIPSUB is "sign" (StrictSign) or
// "nosign" (StrictNoSign: messages without author, sequence number and
// signature), with the service name "pubsub".
// Commands:
//   gossip_subscribe {topic} / gossip_unsubscribe {topic}
//   gossip_publish {topic, hex}        -> recipients (peer ids)
//   gossip_peers {topic}               -> subscribers, mesh (peer ids)
//   gossip_raw {peer, frames: [hex]}   opens a "/meshsub/1.1.0" stream of its
//                                       own to the peer, writes each RPC with
//                                       its length prefix, closes it
// Events: gossip_message {topic, hex, from (author or null), propagation_source,
// msg_id, type}, gossip_subscription {peer, topic, subscribe}.
// ORVI_JS_GOSSIP_OPTS (JSON object) overrides router options such as D, Dlo,
// Dhi, Dout, Dlazy, heartbeatInterval, so a benchmark can run js with the
// same mesh settings as our node.
//
// Benchmark commands (the same on p2p_node). Payloads of benchmark messages
// start with the sequence number and the send time (CLOCK_MONOTONIC, ns),
// both 8 bytes big-endian, so every process stamps on one clock:
//   gossip_publish_many {topic, count, size, seq} publishes count messages of
//       size bytes (at least 16), sequence numbers from seq, one after the
//       other -> published, errors, error (the first)
//   gossip_bench_start {topic, report_every} records arrivals on topic instead
//       of reporting each as gossip_message; every report_every arrivals an
//       event gossip_bench_progress {count} -> now_us (the clock now)
//   gossip_bench_stop -> records [[seq, sent_us, arrived_us]], count, now_us

function gossipServices () {
  const mode = process.env.ORVI_JS_GOSSIPSUB
  if (mode == null || mode === '') return {}
  if (mode !== 'sign' && mode !== 'nosign') throw new Error(`ORVI_JS_GOSSIPSUB must be sign or nosign, not ${mode}`)
  return {
    pubsub: gossipsub({
      globalSignaturePolicy: mode === 'sign' ? 'StrictSign' : 'StrictNoSign',
      // Quick meshes for tests.
      heartbeatInterval: 500,
      ...JSON.parse(process.env.ORVI_JS_GOSSIP_OPTS || '{}')
    })
  }
}

function uvarint (n) {
  const out = []
  while (n >= 0x80) {
    out.push((n & 0x7f) | 0x80)
    n = Math.floor(n / 128)
  }
  out.push(n)
  return Buffer.from(out)
}

// Benchmark recording (gossip_bench_start until gossip_bench_stop).
let gossipBench = null

function gossip () {
  const ps = node.services.pubsub
  if (ps == null) throw new Error('gossipsub is not enabled (ORVI_JS_GOSSIPSUB)')
  return ps
}

if (node.services.pubsub != null) {
  node.services.pubsub.addEventListener('gossipsub:message', (evt) => {
    const { propagationSource, msgId, msg } = evt.detail
    if (gossipBench != null && msg.topic === gossipBench.topic) {
      benchRecord(msg.data)
      return
    }
    emit({
      event: 'gossip_message',
      topic: msg.topic,
      hex: Buffer.from(msg.data).toString('hex'),
      from: msg.type === 'signed' ? msg.from.toString() : null,
      propagation_source: propagationSource.toString(),
      msg_id: msgId,
      type: msg.type
    })
  })
  node.services.pubsub.addEventListener('subscription-change', (evt) => {
    for (const s of evt.detail.subscriptions) {
      emit({ event: 'gossip_subscription', peer: evt.detail.peerId.toString(), topic: s.topic, subscribe: s.subscribe })
    }
  })
}

function monotonicUs () {
  return Number(process.hrtime.bigint() / 1000n)
}

function benchRecord (data) {
  const arrived = monotonicUs()
  const b = gossipBench
  if (data.length >= 16) {
    const view = new DataView(data.buffer, data.byteOffset, data.byteLength)
    b.records.push([Number(view.getBigUint64(0)), Number(view.getBigUint64(8) / 1000n), arrived])
  }
  b.count++
  if (b.reportEvery > 0 && b.count % b.reportEvery === 0) {
    emit({ event: 'gossip_bench_progress', count: b.count })
  }
}

Object.assign(commands, {
  async gossip_publish_many (cmd) {
    const ps = gossip()
    const size = Math.max(16, cmd.size ?? 100)
    let published = 0
    let errors = 0
    let first = null
    for (let i = 0; i < (cmd.count ?? 0); i++) {
      const data = Buffer.alloc(size, 0x61)
      data.writeBigUInt64BE(BigInt((cmd.seq ?? 0) + i), 0)
      data.writeBigUInt64BE(process.hrtime.bigint(), 8)
      try {
        await ps.publish(cmd.topic, data)
        published++
      } catch (err) {
        errors++
        first ??= errorText(err)
      }
    }
    return { ok: true, published, errors, error: first }
  },

  async gossip_bench_start (cmd) {
    gossipBench = { topic: cmd.topic, reportEvery: cmd.report_every ?? 0, records: [], count: 0 }
    return { ok: true, now_us: monotonicUs() }
  },

  async gossip_bench_stop () {
    const b = gossipBench ?? { records: [], count: 0 }
    gossipBench = null
    return { ok: true, records: b.records, count: b.count, now_us: monotonicUs() }
  },

  async gossip_subscribe (cmd) {
    gossip().subscribe(cmd.topic)
    return { ok: true }
  },

  async gossip_unsubscribe (cmd) {
    gossip().unsubscribe(cmd.topic)
    return { ok: true }
  },

  async gossip_publish (cmd) {
    const result = await gossip().publish(cmd.topic, hexBytes(cmd.hex))
    return { ok: true, recipients: result.recipients.map((p) => p.toString()) }
  },

  async gossip_peers (cmd) {
    const ps = gossip()
    return {
      ok: true,
      subscribers: ps.getSubscribers(cmd.topic).map((p) => p.toString()),
      mesh: ps.getMeshPeers(cmd.topic)
    }
  },

  async gossip_raw (cmd) {
    const stream = await node.dialProtocol(peerIdFromString(cmd.peer), '/meshsub/1.1.0',
      { signal: AbortSignal.timeout(cmd.timeout_ms ?? 10_000) })
    const frames = (cmd.frames ?? []).map((hex) => {
      const body = hexBytes(hex)
      return Buffer.concat([uvarint(body.length), body])
    })
    await stream.sink(frames)
    return { ok: true, frames: frames.length }
  }
})

// ---------------------------------------------------------------- start

await node.start()

const rl = createInterface({ input: process.stdin, crlfDelay: Infinity })
rl.on('line', (line) => {
  if (line.trim() !== '') void run(line)
})
rl.on('close', () => {
  void quit(0).then(() => process.exit(0))
})

emit({
  event: 'ready',
  peer_id: node.peerId.toString(),
  addrs: node.getMultiaddrs().map((a) => a.toString()),
  protocol_version: node.services.identify.host.protocolVersion,
  agent_version: node.services.identify.host.agentVersion
})
