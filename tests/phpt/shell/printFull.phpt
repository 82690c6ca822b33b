--TEST--
SnapIndex::printFull prints every global file record on the C standard output
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/common.inc';

$id = ZudTest\account_id();
ZudTest\fill_index($id, [
    ['full', '00000000000000000000dd01', 'docs/a.txt', 5, '1700000001.75', 2, 3],
    ['full', '00000000000000000000dd02', 'path with spaces', 0, 1700000002, 4, 0],
]);
$idx = ZudTest\new_index($id);

// The lines go to the C stream, outside PHP's output; flush() pushes them out
// so they show where they were printed.
echo "empty account:\n";
$r = ZudTest\new_index()->printFull();
flush();
var_dump($r);
echo "filled account:\n";
$r = $idx->printFull();
flush();
var_dump($r);
?>
--EXPECT--
empty account:
NULL
filled account:
00000000000000000000dd01 5 1700000001 0000000000000000HASH 3 2 docs/a.txt
00000000000000000000dd02 0 1700000002 0000000000000000HASH 0 4 path with spaces
NULL
