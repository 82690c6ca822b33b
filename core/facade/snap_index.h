// What the PHP binding uses of the layers below the operations, in one place:
// the object's state and its shared index connection, the cursor iterator a
// SnapIterator wraps, the entry lookup of getFileStat, the server probe of the
// information page, the object's task queue, and the module-wide request
// table.  The binding includes this, base/
// and the operations' headers, nothing else of core/.
#pragma once

#include "client/entry_lookup.h"
#include "client/index_client.h"
#include "client/index_connection.h"
#include "client/protocol.h"
#include "client/server_probe.h"
#include "client/snap_index_state.h"
#include "engine/task_queue.h"
#include "wire/records.h"

namespace zud {}  // namespace zud
