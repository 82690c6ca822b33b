// The backup: one call of SnapIndex::syncToRemote makes one named snapshot of
// one or more local trees on the destination.
//
// The binding validates the script's parameter array, turns it into the plain
// values below and calls syncToRemote.  Everything here runs on the request
// thread; the worker pools it starts are stopped and joined before it returns,
// on every path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup/backup_params.h"
#include "base/logger.h"
#include "base/status.h"
#include "client/index_client.h"
#include "client/snap_index_state.h"
#include "engine/plugin_loader.h"

namespace zud {

// Exception code of the partial outcome (the class constant
// SNAP_INDEX_FAILED_UPLOAD).
inline constexpr int SNAP_INDEX_FAILED_UPLOAD_CODE = 101;

// Refusals of layouts the path rules cannot serve, checked before anything is
// locked or written:
//   "Invalid snap_name! The snap_name must not contain '/' or NUL bytes"
//   "Invalid destination '%s'! It must be inside the snapshot path '%s'"
// A destination is inside the snapshot path when it begins with that path
// (without one trailing "/") and continues, if at all, with a "/".
Status check_backup_layout(const SyncToRemoteParams& params);

// The whole backup.  scan is a constructed object's state (client, queue and
// logger present).  OK; Status::Silent() when the plug-in speaks an unknown
// interface version; otherwise the message to raise: a setup failure (lock,
// plug-in, "syncToRemote function should receive a valid hash value",
// "Unable to prepare %s meta table", worker pool, export, "Unable to replace
// %s meta table"), "Unable to set snapshot
// item size", the error slot's message after a fatal error of any thread, or
// "Some files where failed to upload" with code 101 when only some transfers
// failed.  The account lock and the plug-in are released on every path.
Status sync_to_remote(const SnapIndexState& scan, const SyncToRemoteParams& params);

// The backup after its plug-in was loaded: context, the aside snapshot,
// pool one and the scan into the aside, its export, the swap that replaces
// the snapshot (only when no fatal error came first), pool two's cleanup and
// the outcome.  The caller holds the
// account lock and closes the plug-in afterwards.  Exposed so that tests can
// drive it with a plug-in handler of their own.
Status sync_to_remote_with_plugin(const SnapIndexState& scan, const SyncToRemoteParams& params,
                                  DynamicLibHandler* dynlib);

}  // namespace zud
