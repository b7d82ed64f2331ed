// Prints "<seed hex> <peer id>" for each 32-byte seed given in hex on the
// command line, using js-libp2p's own key and peer ID code.
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'

for (const hex of process.argv.slice(2)) {
  const seed = Uint8Array.from(Buffer.from(hex, 'hex'))
  const key = await generateKeyPairFromSeed('Ed25519', seed)
  console.log(`${hex} ${peerIdFromPrivateKey(key).toString()}`)
}
