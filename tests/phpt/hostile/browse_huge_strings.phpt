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
> getUsage: Exception(0): The connection to the ZudUrivi index server failed
> listDir: Exception(0): The connection to the ZudUrivi index server failed
> getFileStat: Exception(0): The connection to the ZudUrivi index server failed
> printFull: Exception(0): The connection to the ZudUrivi index server failed
> printSnap: Exception(0): The connection to the ZudUrivi index server failed
> getUsage again: Exception(0): The connection to the ZudUrivi index server failed
> listDir kept: Exception(0): The connection to the ZudUrivi index server failed
> survived
exit: 0
  | Protocol failure - expecting length of 4611686018427387904 got 0 at ki_full_meta_entry_unserialize
  | Protocol failure - expecting length of 4611686018427387904 got 0 at ki_snap_meta_entry_unserialize
  | Protocol failure - expecting length of 4611686018427387904 got 0 at ki_snap_meta_entry_unserialize
  | Protocol failure - expecting length of 4611686018427387904 got 0 at ki_full_meta_entry_unserialize
  | Protocol failure - expecting length of 4611686018427387904 got 0 at ki_snap_meta_entry_unserialize
  | Protocol failure - expecting length of 4611686018427387904 got 0 at ki_full_meta_entry_unserialize
  | Protocol failure - expecting length of 4611686018427387904 got 0 at ki_snap_meta_entry_unserialize
done
