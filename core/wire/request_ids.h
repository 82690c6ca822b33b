// The request function ids of the index server protocol: the 4-byte value
// that opens every request.  The client (client/protocol.h) and the server
// both speak by these numbers; client/protocol.h documents each request's
// arguments and reply.
#pragma once

#include <cstdint>

namespace zud {

enum FunctionId : int32_t {
  KI_FN_SET_ID = 14,
  KI_FN_LIST_FULL_META = 15,
  KI_FN_LIST_SNAP_META = 16,
  KI_FN_SNAP_META_GET_NEXT = 17,
  KI_FN_SNAP_META_RESET = 18,
  KI_FN_FULL_META_GET_NEXT = 19,
  KI_FN_SNAP_DROP = 21,
  KI_FN_SNAP_META_INSERT = 23,
  KI_FN_CURSOR_CLOSE = 25,
  KI_FN_FULL_META_GET_DELETED = 27,
  KI_FN_FULL_META_FIND_BY_PATH = 29,
  KI_FN_FULL_META_INSERT = 30,
  KI_FN_FULL_META_INC = 31,
  KI_FN_FULL_META_REMOVE = 32,
  KI_FN_FULL_META_CHANGE_STATE = 33,
  KI_FN_SNAP_GET_CHILDREN = 36,
  KI_FN_INSERT_FILE = 37,
  KI_FN_UPDATE_FILE = 38,
  KI_FN_SNAPS_META_INSERT = 39,
  KI_FN_SNAPS_META_REMOVE = 40,
  KI_FN_LIST_SNAPS_META = 41,
  KI_FN_SNAPS_META_FIND = 48,
  KI_FN_SNAPS_META_GET_NEXT = 49,
  // Added by this implementation (no earlier peer sends them): replacing a
  // snapshot in one step, and the table list of the database export.
  KI_FN_SNAP_STAGE = 60,
  KI_FN_SNAP_SWAP = 61,
  KI_FN_LIST_TABLES = 62,
};

}  // namespace zud
