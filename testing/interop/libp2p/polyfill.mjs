// Node 20 lacks Promise.withResolvers, which parts of the libp2p tree call at run time. This
// module is imported before any libp2p module so it is in place when they load.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function withResolvers () {
    let resolve
    let reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}
