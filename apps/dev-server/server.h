// The agent API over HTTP(S), answered from a Store: every endpoint the
// agent calls, the release download, and the fault rules applied before
// any route.
#pragma once

#include <httplib.h>

#include "store.h"

namespace devserver {

// Adds the routes and the fault handling to `server`, and turns off
// Nagle's algorithm on its connections.
void addRoutes(httplib::Server& server, Store& store);

}  // namespace devserver
