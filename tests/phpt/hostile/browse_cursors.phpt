--TEST--
Browsing against an index server whose listings open the cursor 0, the all-ones cursor or a cursor it never gave out
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/hostile.inc';

// The well-behaved fake first: what the other answers are compared with.
ZudTest\Hostile\browse('healthy', 'healthy');
// Cursor 0 opens nothing: the record and list reports are empty, while a
// directory listing on a bound connection reads it as a server that opens no
// more listings, an error rather than an empty directory.
ZudTest\Hostile\browse('cursor 0', 'cursor', ['--cursor', 0]);
// All ones fails a children listing (an exception); the other listings take it as a cursor.
ZudTest\Hostile\browse('cursor all ones', 'cursor', ['--cursor', '0xffffffffffffffff']);
ZudTest\Hostile\browse('cursor never given out', 'cursor', ['--cursor', '0x8000000000000000']);
echo "done\n";
?>
--EXPECT--
== healthy
> construct: ok
> getUsage: 30
> listDir: 3 entries (0 malformed), then NULL, rewind true, first again array(path=/base/f0, size=10, mode=100644)
> getFileStat: array(path=/base/f1, size=10, mode=100644)
> printFull: NULL
> printSnap: NULL
> getUsage again: 30
> listDir kept: ok
> listDir after the index is gone: 3 entries (0 malformed), then NULL, rewind true, first again array(path=/base/f0, size=10, mode=100644)
> survived
exit: 0
  | 000000000000000000000001 10 1700000000 0000000000000000HASH 1 2 f0
  | 000000000000000000000002 10 1700000000 0000000000000000HASH 1 2 f1
  | 000000000000000000000003 10 1700000000 0000000000000000HASH 1 2 f2
  | 000000000000000000000001 f0   10 1700000000 33188 alice 1000 staff 50
  | 000000000000000000000002 f1   10 1700000000 33188 alice 1000 staff 50
  | 000000000000000000000003 f2   10 1700000000 33188 alice 1000 staff 50
== cursor 0
> construct: ok
> getUsage: 0
> listDir: Exception(0): The ZudUrivi index server opens no more listings on this connection (too many listings are open)
> getFileStat: NULL
> printFull: NULL
> printSnap: NULL
> getUsage again: 0
> listDir kept: Exception(0): The ZudUrivi index server opens no more listings on this connection (too many listings are open)
> survived
exit: 0
== cursor all ones
> construct: ok
> getUsage: 30
> listDir: Exception(0): The connection to the ZudUrivi index server failed
> getFileStat: Exception(0): The connection to the ZudUrivi index server failed
> printFull: NULL
> printSnap: NULL
> getUsage again: 30
> listDir kept: Exception(0): The connection to the ZudUrivi index server failed
> survived
exit: 0
  | 000000000000000000000001 10 1700000000 0000000000000000HASH 1 2 f0
  | 000000000000000000000002 10 1700000000 0000000000000000HASH 1 2 f1
  | 000000000000000000000003 10 1700000000 0000000000000000HASH 1 2 f2
  | 000000000000000000000001 f0   10 1700000000 33188 alice 1000 staff 50
  | 000000000000000000000002 f1   10 1700000000 33188 alice 1000 staff 50
  | 000000000000000000000003 f2   10 1700000000 33188 alice 1000 staff 50
== cursor never given out
> construct: ok
> getUsage: 30
> listDir: 3 entries (0 malformed), then NULL, rewind true, first again array(path=/base/f0, size=10, mode=100644)
> getFileStat: array(path=/base/f1, size=10, mode=100644)
> printFull: NULL
> printSnap: NULL
> getUsage again: 30
> listDir kept: ok
> listDir after the index is gone: 3 entries (0 malformed), then NULL, rewind true, first again array(path=/base/f0, size=10, mode=100644)
> survived
exit: 0
  | 000000000000000000000001 10 1700000000 0000000000000000HASH 1 2 f0
  | 000000000000000000000002 10 1700000000 0000000000000000HASH 1 2 f1
  | 000000000000000000000003 10 1700000000 0000000000000000HASH 1 2 f2
  | 000000000000000000000001 f0   10 1700000000 33188 alice 1000 staff 50
  | 000000000000000000000002 f1   10 1700000000 33188 alice 1000 staff 50
  | 000000000000000000000003 f2   10 1700000000 33188 alice 1000 staff 50
done
