--TEST--
Browsing against an index server that closes the connection part way through a reply
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/hostile.inc';

// Cut points, each inside a reply so that the client is waiting when the
// connection closes: a cursor, a record's block, a string length, a later
// block, a later length (construct_unanswered cuts the handshake).  Each
// read method raises the failure; the next one reconnects first and meets
// the same cut on its fresh connection.
foreach ([5, 50, 100, 150, 300] as $after) {
    ZudTest\Hostile\browse("closed after $after bytes", 'close_after', ['--after', $after]);
}
echo "done\n";
?>
--EXPECT--
== closed after 5 bytes
> construct: ok
> getUsage: Exception(0): The connection to the ZudUrivi index server failed
> listDir: Exception(0): The connection to the ZudUrivi index server failed
> getFileStat: Exception(0): The connection to the ZudUrivi index server failed
> printFull: Exception(0): The connection to the ZudUrivi index server failed
> printSnap: Exception(0): The connection to the ZudUrivi index server failed
> getUsage again: Exception(0): The connection to the ZudUrivi index server failed
> listDir kept: Exception(0): The connection to the ZudUrivi index server failed
> survived
exit: 0
  | Protocol failure - expecting length of 8 got 4 at __list_full_meta
  | Protocol failure - expecting length of 8 got 4 at __snap_get_children
  | Protocol failure - expecting length of 8 got 4 at __snap_get_children
  | Protocol failure - expecting length of 8 got 4 at __list_full_meta
  | Protocol failure - expecting length of 8 got 4 at __list_snap_meta
  | Protocol failure - expecting length of 8 got 4 at __list_full_meta
  | Protocol failure - expecting length of 8 got 4 at __snap_get_children
== closed after 50 bytes
> construct: ok
> getUsage: Exception(0): The connection to the ZudUrivi index server failed
> listDir: Exception(0): The connection to the ZudUrivi index server failed
> getFileStat: Exception(0): The connection to the ZudUrivi index server failed
> printFull: Exception(0): The connection to the ZudUrivi index server failed
> printSnap: Exception(0): The connection to the ZudUrivi index server failed
> getUsage again: Exception(0): The connection to the ZudUrivi index server failed
> listDir kept: Exception(0): The connection to the ZudUrivi index server failed
> survived
exit: 0
  | Protocol failure - expecting length of 88 got 41 at ki_full_meta_entry_unserialize
  | Protocol failure - expecting length of 112 got 41 at ki_snap_meta_entry_unserialize
  | Protocol failure - expecting length of 112 got 41 at ki_snap_meta_entry_unserialize
  | Protocol failure - expecting length of 88 got 41 at ki_full_meta_entry_unserialize
  | Protocol failure - expecting length of 112 got 41 at ki_snap_meta_entry_unserialize
  | Protocol failure - expecting length of 88 got 41 at ki_full_meta_entry_unserialize
  | Protocol failure - expecting length of 112 got 41 at ki_snap_meta_entry_unserialize
== closed after 100 bytes
> construct: ok
> getUsage: Exception(0): The connection to the ZudUrivi index server failed
> listDir: Exception(0): The connection to the ZudUrivi index server failed
> getFileStat: Exception(0): The connection to the ZudUrivi index server failed
> printFull: Exception(0): The connection to the ZudUrivi index server failed
> printSnap: Exception(0): The connection to the ZudUrivi index server failed
> getUsage again: Exception(0): The connection to the ZudUrivi index server failed
> listDir kept: Exception(0): The connection to the ZudUrivi index server failed
> survived
exit: 0
  | Protocol failure - expecting length of 8 got 3 at ki_full_meta_entry_unserialize
  | Protocol failure - expecting length of 112 got 91 at ki_snap_meta_entry_unserialize
  | Protocol failure - expecting length of 112 got 91 at ki_snap_meta_entry_unserialize
  | Protocol failure - expecting length of 8 got 3 at ki_full_meta_entry_unserialize
  | Protocol failure - expecting length of 112 got 91 at ki_snap_meta_entry_unserialize
  | Protocol failure - expecting length of 8 got 3 at ki_full_meta_entry_unserialize
  | Protocol failure - expecting length of 112 got 91 at ki_snap_meta_entry_unserialize
== closed after 150 bytes
> construct: ok
> getUsage: Exception(0): The connection to the ZudUrivi index server failed
> listDir: Exception(0): The connection to the ZudUrivi index server failed
> getFileStat: Exception(0): The connection to the ZudUrivi index server failed
> printFull: Exception(0): The connection to the ZudUrivi index server failed
> printSnap: Exception(0): The connection to the ZudUrivi index server failed
> getUsage again: Exception(0): The connection to the ZudUrivi index server failed
> listDir kept: Exception(0): The connection to the ZudUrivi index server failed
> survived
exit: 0
  | Protocol failure - expecting length of 88 got 43 at ki_full_meta_entry_unserialize
  | Protocol failure - unable to write to stream at __cursor_close
  | Protocol failure - expecting length of 5 got 2 at ki_snap_meta_entry_unserialize
  | Protocol failure - expecting length of 5 got 2 at ki_snap_meta_entry_unserialize
  | Protocol failure - expecting length of 88 got 43 at ki_full_meta_entry_unserialize000000000000000000000001 10 1700000000 0000000000000000HASH 1 2 f0
  | Protocol failure - unable to write to stream at __cursor_close
  | Protocol failure - expecting length of 5 got 2 at ki_snap_meta_entry_unserialize
  | Protocol failure - expecting length of 88 got 43 at ki_full_meta_entry_unserialize
  | Protocol failure - unable to write to stream at __cursor_close
  | Protocol failure - expecting length of 5 got 2 at ki_snap_meta_entry_unserialize
== closed after 300 bytes
> construct: ok
> getUsage: Exception(0): The connection to the ZudUrivi index server failed
> listDir: Exception(0): The connection to the ZudUrivi index server failed
> getFileStat: Exception(0): The connection to the ZudUrivi index server failed
> printFull: Exception(0): The connection to the ZudUrivi index server failed
> printSnap: Exception(0): The connection to the ZudUrivi index server failed
> getUsage again: Exception(0): The connection to the ZudUrivi index server failed
> listDir kept: ok
> listDir after the index is gone: Exception(0): The connection to the ZudUrivi index server failed
> survived
exit: 0
  | Protocol failure - expecting length of 8 got 7 at ki_full_meta_entry_unserialize
  | Protocol failure - unable to write to stream at __cursor_close
  | Protocol failure - expecting length of 8 got 3 at ki_snap_meta_entry_unserialize
  | Protocol failure - unable to write to stream at __cursor_close
  | Protocol failure - expecting length of 8 got 3 at ki_snap_meta_entry_unserialize
  | Protocol failure - unable to write to stream at __cursor_close000000000000000000000001 10 1700000000 0000000000000000HASH 1 2 f0
  | Protocol failure - expecting length of 8 got 7 at ki_full_meta_entry_unserialize000000000000000000000002 10 1700000000 0000000000000000HASH 1 2 f1
  | Protocol failure - unable to write to stream at __cursor_close
  | Protocol failure - expecting length of 8 got 3 at ki_snap_meta_entry_unserialize000000000000000000000001 f0   10 1700000000 33188 alice 1000 staff 50
  | Protocol failure - unable to write to stream at __cursor_close
  | Protocol failure - expecting length of 8 got 7 at ki_full_meta_entry_unserialize
  | Protocol failure - unable to write to stream at __cursor_close
  | Protocol failure - expecting length of 8 got 3 at ki_snap_meta_entry_unserialize
  | Protocol failure - unable to write to stream at __cursor_close
done
