// Small RAII and retry helpers over the WiredTiger C API.
//
// Every function returning int returns 0 or a WiredTiger/errno code
// (WT_NOTFOUND, WT_ROLLBACK, ENOENT, ...), as the library does.
#pragma once

#include <wiredtiger.h>

#include <functional>
#include <string>

namespace wt {

// A cursor that is closed (returned to its session's cache) when it goes out
// of scope: for one step.  The cursors a connection keeps between requests
// are in its CursorCache (cursor_cache.h).
class Cursor {
 public:
  Cursor() = default;
  ~Cursor() { reset(); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // ENOENT when the table does not exist.
  int open(WT_SESSION* session, const std::string& uri, const char* config = nullptr);
  void reset();
  WT_CURSOR* get() const { return c_; }
  WT_CURSOR* operator->() const { return c_; }

 private:
  WT_CURSOR* c_ = nullptr;
};

// Result of a transaction body: 0 commits; WT_ROLLBACK (a write conflict)
// makes run_transaction start the whole body again; anything else rolls back
// and is returned.  kRefused is a body's own "no, and nothing changed".
constexpr int kRefused = -1;

// Runs body inside a snapshot-isolation transaction on session, retrying on
// write conflicts (with a growing, randomised pause) until it commits or
// fails otherwise (WT_ROLLBACK after thousands of conflicts).  Never leaves a
// transaction open.
int run_transaction(WT_SESSION* session, const std::function<int()>& body);

// Positions c on the first record whose key is greater than the key already
// set on it.  0, WT_NOTFOUND at the end, or an error.
int seek_after(WT_CURSOR* c);
// Positions c on the first record whose key is at least the key set on it.
int seek_at_or_after(WT_CURSOR* c);

// The object to open a cursor on for the rows of table_uri ("table:<name>"):
// its one file object ("file:<name>.wt", same key and value formats, no
// column projection per row) when the table has only its default column
// group there and no engine index; table_uri itself otherwise, or when the
// metadata cannot be read (the open then reports what is wrong).
std::string plain_object(WT_SESSION* session, const std::string& table_uri);

// "WiredTiger error text (code)".
std::string describe(int code);

}  // namespace wt
