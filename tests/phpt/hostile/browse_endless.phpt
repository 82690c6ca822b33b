--TEST--
Browsing a listing that does not end by itself streams it: every record is seen once, in order, until the server stops
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/hostile.inc';

$root = ZudTest\Hostile\fresh_root();
$fake = ZudTest\Hostile\start_fake($root, 'endless', ['--count', 20000]);
[$code, $stdout, $stderr] = ZudTest\Hostile\run_child($root, 'browse_child.inc');
ZudTest\Hostile\stop_fake($fake);
echo $stderr, "exit: $code\n";
// printFull and printSnap print one line per record.
$lines = explode("\n", trim($stdout));
$full = preg_grep('/^[0-9a-f]{24} 10 1700000000 0000000000000000HASH 1 2 f\d+$/', $lines);
$snap = preg_grep('/^[0-9a-f]{24} f\d+   10 1700000000 33188 alice 1000 staff 50$/', $lines);
echo 'printFull lines: ', count($full), ', printSnap lines: ', count($snap), ', other lines: ',
     count($lines) - count($full) - count($snap), "\n";
echo 'last printFull line: ', end($full), "\n";
echo "done\n";
?>
--EXPECT--
> construct: ok
> getUsage: 200000
> listDir: 20000 entries (0 malformed), then NULL, rewind true, first again array(path=/base/f0, size=10, mode=100644)
> getFileStat: array(path=/base/f1, size=10, mode=100644)
> printFull: NULL
> printSnap: NULL
> getUsage again: 200000
> listDir kept: ok
> listDir after the index is gone: 20000 entries (0 malformed), then NULL, rewind true, first again array(path=/base/f0, size=10, mode=100644)
> survived
exit: 0
printFull lines: 20000, printSnap lines: 20000, other lines: 0
last printFull line: 000000000000000000004e20 10 1700000000 0000000000000000HASH 1 2 f19999
done
