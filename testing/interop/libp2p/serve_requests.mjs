// The request loop the js peers share: announce the node, then answer one JSON request a line
// on stdin with one JSON line carrying the same "id"; stop the node on "quit" or stdin EOF.
import { createInterface } from 'node:readline'

export function send (obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

export function serveRequests (node, ops) {
  async function shutdown () {
    try { await node.stop() } finally { process.exit(0) }
  }
  const all = { ...ops, quit: async () => { setImmediate(shutdown); return {} } }

  send({ event: 'ready', id: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })

  const lines = createInterface({ input: process.stdin })
  lines.on('line', async line => {
    let req
    try {
      req = JSON.parse(line)
    } catch {
      send({ ok: false, error: 'bad request' })
      return
    }
    try {
      const op = all[req.op]
      if (op == null) throw new Error(`unknown op ${req.op}`)
      send({ id: req.id, ok: true, ...(await op(req)) })
    } catch (err) {
      send({ id: req.id, ok: false, error: String(err?.message ?? err) })
    }
  })
  lines.on('close', shutdown)
}
