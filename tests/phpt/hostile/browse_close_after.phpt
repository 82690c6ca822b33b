--TEST--
Browsing against an index server that closes the connection part way through a reply
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/hostile.inc';

// Cut points, each inside a reply so that the client is waiting when the
// connection closes: a cursor, a record's block, a string length, a later
// block, a later length (construct_unanswered cuts the handshake).  Every
// later request then fails to be written.
foreach ([5, 50, 100, 150, 300] as $after) {
    ZudTest\Hostile\browse("closed after $after bytes", 'close_after', ['--after', $after]);
}
echo "done\n";
?>
--EXPECT--
== closed after 5 bytes
> construct: ok
> getUsage: 0
> listDir: 0 entries (0 malformed), then NULL, rewind false, first again NULL
> getFileStat: NULL
> printFull: NULL
> printSnap: NULL
> getUsage again: 0
> listDir after the index is gone: 0 entries (0 malformed), then NULL, rewind false, first again NULL
> survived
exit: 0
  | Protocol failure - expecting length of 8 got 4 at __list_full_meta
  | Protocol failure - unable to write to stream at __snap_get_children
  | Protocol failure - unable to write to stream at __snap_get_children
  | Protocol failure - unable to write to stream at __list_full_meta
  | Protocol failure - unable to write to stream at __list_snap_meta
  | Protocol failure - unable to write to stream at __list_full_meta
  | Protocol failure - unable to write to stream at __snap_get_children
== closed after 50 bytes
> construct: ok
> getUsage: 0
> listDir: 0 entries (0 malformed), then NULL, rewind false, first again NULL
> getFileStat: NULL
> printFull: NULL
> printSnap: NULL
> getUsage again: 0
> listDir after the index is gone: 0 entries (0 malformed), then NULL, rewind false, first again NULL
> survived
exit: 0
  | Protocol failure - expecting length of 88 got 41 at ki_full_meta_entry_unserialize
  | Protocol failure - unable to write to stream at __cursor_close
  | Protocol failure - unable to write to stream at __snap_get_children
  | Protocol failure - unable to write to stream at __snap_get_children
  | Protocol failure - unable to write to stream at __list_full_meta
  | Protocol failure - unable to write to stream at __list_snap_meta
  | Protocol failure - unable to write to stream at __list_full_meta
  | Protocol failure - unable to write to stream at __snap_get_children
== closed after 100 bytes
> construct: ok
> getUsage: 0
> listDir: 0 entries (0 malformed), then NULL, rewind false, first again NULL
> getFileStat: NULL
> printFull: NULL
> printSnap: NULL
> getUsage again: 0
> listDir after the index is gone: 0 entries (0 malformed), then NULL, rewind false, first again NULL
> survived
exit: 0
  | Protocol failure - expecting length of 8 got 3 at ki_full_meta_entry_unserialize
  | Protocol failure - unable to write to stream at __cursor_close
  | Protocol failure - unable to write to stream at __snap_get_children
  | Protocol failure - unable to write to stream at __snap_get_children
  | Protocol failure - unable to write to stream at __list_full_meta
  | Protocol failure - unable to write to stream at __list_snap_meta
  | Protocol failure - unable to write to stream at __list_full_meta
  | Protocol failure - unable to write to stream at __snap_get_children
== closed after 150 bytes
> construct: ok
> getUsage: 10
> listDir: 0 entries (0 malformed), then NULL, rewind false, first again NULL
> getFileStat: NULL
> printFull: NULL
> printSnap: NULL
> getUsage again: 0
> listDir after the index is gone: 0 entries (0 malformed), then NULL, rewind false, first again NULL
> survived
exit: 0
  | Protocol failure - expecting length of 88 got 43 at ki_full_meta_entry_unserialize
  | Protocol failure - unable to write to stream at __cursor_close
  | Protocol failure - unable to write to stream at __snap_get_children
  | Protocol failure - unable to write to stream at __snap_get_children
  | Protocol failure - unable to write to stream at __list_full_meta
  | Protocol failure - unable to write to stream at __list_snap_meta
  | Protocol failure - unable to write to stream at __list_full_meta
  | Protocol failure - unable to write to stream at __snap_get_children
== closed after 300 bytes
> construct: ok
> getUsage: 20
> listDir: 0 entries (0 malformed), then NULL, rewind false, first again NULL
> getFileStat: NULL
> printFull: NULL
> printSnap: NULL
> getUsage again: 0
> listDir after the index is gone: 0 entries (0 malformed), then NULL, rewind false, first again NULL
> survived
exit: 0
  | Protocol failure - expecting length of 8 got 7 at ki_full_meta_entry_unserialize
  | Protocol failure - unable to write to stream at __cursor_close
  | Protocol failure - unable to write to stream at __snap_get_children
  | Protocol failure - unable to write to stream at __snap_get_children
  | Protocol failure - unable to write to stream at __list_full_meta
  | Protocol failure - unable to write to stream at __list_snap_meta
  | Protocol failure - unable to write to stream at __list_full_meta
  | Protocol failure - unable to write to stream at __snap_get_children
done
