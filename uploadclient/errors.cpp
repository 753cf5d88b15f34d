/*
 * Tags one failure with a private detail type, so callers recognise it by type and not by its
 * text.
 */
#include "uploadclient/errors.h"

namespace korvel::uploadclient {

namespace {
struct NoP2PRoute : ErrorDetail {};
}  // namespace

Error ErrNoP2PRoute() { return Error::typed("no p2p route to the assigned miner", NoP2PRoute{}); }

bool isNoP2PRoute(const Error& err) { return err.find<NoP2PRoute>() != nullptr; }

}  // namespace korvel::uploadclient
