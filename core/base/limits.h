// Named limits on what scripts pass in: checked by the binding's validators
// before any work starts, and printed in their messages.
#pragma once

#include <cstddef>

namespace zud {

constexpr size_t ID_LENGTH_MIN = 42;  // account identifier, in bytes
constexpr size_t ID_LENGTH_MAX = 44;
constexpr long NUM_OF_THREADS_MIN = 1;  // worker threads per operation
constexpr long NUM_OF_THREADS_MAX = 100;
constexpr long QUEUE_SIZE_MIN = 1;  // queued tasks before producers pause
constexpr long QUEUE_SIZE_MAX = 300;
constexpr size_t PATH_LENGTH_MIN = 1;  // any path argument, in bytes
constexpr size_t PATH_LENGTH_MAX = 4096;
constexpr size_t SNAP_NAME_LENGTH_MIN = 6;  // snapshot names, in bytes
constexpr size_t SNAP_NAME_LENGTH_MAX = 12;
constexpr size_t SNAP_HASH_LENGTH = 24;  // a snapshot hash is empty or this long
constexpr long LOG_LEVEL_MIN = 0;        // setLogger's verbosity: a set of the five log bits
constexpr long LOG_LEVEL_MAX = 31;

}  // namespace zud
