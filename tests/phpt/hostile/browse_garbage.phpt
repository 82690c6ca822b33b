--TEST--
Browsing against an index server that answers with random bytes ends in results of the right types, never a crash or a hang
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/hostile.inc';

foreach (range(1, 12) as $seed) {
    ZudTest\Hostile\browse("garbage, seed $seed", 'garbage', ['--seed', $seed], ['types'], false);
}
echo "done\n";
?>
--EXPECT--
== garbage, seed 1
> construct: ok
> getUsage: integer
> listDir: some entries (0 malformed), then NULL, rewind boolean, first again array|NULL
> getFileStat: array|NULL
> printFull: NULL
> printSnap: NULL
> getUsage again: integer
> listDir kept: ok
> listDir after the index is gone: some entries (0 malformed), then NULL, rewind boolean, first again array|NULL
> survived
exit: 0
== garbage, seed 2
> construct: ok
> getUsage: integer
> listDir: some entries (0 malformed), then NULL, rewind boolean, first again array|NULL
> getFileStat: array|NULL
> printFull: NULL
> printSnap: NULL
> getUsage again: integer
> listDir kept: ok
> listDir after the index is gone: some entries (0 malformed), then NULL, rewind boolean, first again array|NULL
> survived
exit: 0
== garbage, seed 3
> construct: ok
> getUsage: integer
> listDir: some entries (0 malformed), then NULL, rewind boolean, first again array|NULL
> getFileStat: array|NULL
> printFull: NULL
> printSnap: NULL
> getUsage again: integer
> listDir kept: ok
> listDir after the index is gone: some entries (0 malformed), then NULL, rewind boolean, first again array|NULL
> survived
exit: 0
== garbage, seed 4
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
== garbage, seed 5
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
== garbage, seed 6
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
== garbage, seed 7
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
== garbage, seed 8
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
== garbage, seed 9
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
== garbage, seed 10
> construct: ok
> getUsage: integer
> listDir: some entries (0 malformed), then NULL, rewind boolean, first again array|NULL
> getFileStat: array|NULL
> printFull: NULL
> printSnap: NULL
> getUsage again: integer
> listDir kept: ok
> listDir after the index is gone: some entries (0 malformed), then NULL, rewind boolean, first again array|NULL
> survived
exit: 0
== garbage, seed 11
> construct: ok
> getUsage: integer
> listDir: some entries (0 malformed), then NULL, rewind boolean, first again array|NULL
> getFileStat: array|NULL
> printFull: NULL
> printSnap: NULL
> getUsage again: integer
> listDir kept: ok
> listDir after the index is gone: some entries (0 malformed), then NULL, rewind boolean, first again array|NULL
> survived
exit: 0
== garbage, seed 12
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
done
