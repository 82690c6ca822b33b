--TEST--
Browsing against an index server whose records claim string fields of 2^62 bytes reads them as failed, without allocating
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/hostile.inc';

ZudTest\Hostile\browse('huge strings', 'huge_strings');
echo "done\n";
?>
--EXPECT--
== huge strings
> construct: ok
> getUsage: 0
> listDir: 0 entries (0 malformed), then NULL, rewind true, first again NULL
> getFileStat: NULL
> printFull: NULL
> printSnap: NULL
> getUsage again: 0
> listDir after the index is gone: 0 entries (0 malformed), then NULL, rewind true, first again NULL
> survived
exit: 0
  | Protocol failure - expecting length of 4611686018427387904 got 0 at ki_full_meta_entry_unserialize
  | Protocol failure - expecting length of 4611686018427387904 got 0 at ki_snap_meta_entry_unserialize
  | Protocol failure - expecting length of 4611686018427387904 got 0 at ki_snap_meta_entry_unserialize
  | Protocol failure - expecting length of 4611686018427387904 got 0 at ki_snap_meta_entry_unserialize
  | Protocol failure - expecting length of 4611686018427387904 got 0 at ki_snap_meta_entry_unserialize
  | Protocol failure - expecting length of 4611686018427387904 got 0 at ki_full_meta_entry_unserialize
  | Protocol failure - expecting length of 4611686018427387904 got 0 at ki_full_meta_entry_unserialize
  | Protocol failure - expecting length of 4611686018427387904 got 0 at ki_snap_meta_entry_unserialize
  | Protocol failure - expecting length of 4611686018427387904 got 0 at ki_snap_meta_entry_unserialize
  | Protocol failure - expecting length of 4611686018427387904 got 0 at ki_full_meta_entry_unserialize
  | Protocol failure - expecting length of 4611686018427387904 got 0 at ki_snap_meta_entry_unserialize
  | Protocol failure - expecting length of 4611686018427387904 got 0 at ki_snap_meta_entry_unserialize
  | Protocol failure - expecting length of 4611686018427387904 got 0 at ki_snap_meta_entry_unserialize
done
