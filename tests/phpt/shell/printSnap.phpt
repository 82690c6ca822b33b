--TEST--
SnapIndex::printSnap prints every entry of one snapshot on the C standard output
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/common.inc';

// Top-level entries only: the server lists them in path order whatever its
// ordering across directories.
$id = ZudTest\account_id();
ZudTest\fill_index($id, [
    ['snap', 'SNAP01', 'a.txt', 0100644, 5, '1700000001.999999999', 'alice', 'staff', '00000000000000000000aa01', '', 1000, 50],
    ['snap', 'SNAP01', 'b.txt', 0100600, 6, 1700000002, '', '', '00000000000000000000aa02'],
    ['snap', 'SNAP01', 'docs', 040755, 4096, 1700000100, 'alice', 'staff', '', '', 1000, 50],
    ['snap', 'SNAP01', 'link', 0120777, 8, 1700000005, 'bob', 'wheel', '', 'docs/a.txt', 1001, 0],
    ['snap', 'SNAP02', 'other', 0100644, 1, 1700000009, 'carol', 'staff', '00000000000000000000aa09'],
]);
$idx = ZudTest\new_index($id);

// The lines go to the C stream, outside PHP's output; flush() pushes them out
// so they show where they were printed.
foreach (['NOSUCH', 'x', 'SNAP01'] as $name) {
    echo "$name:\n";
    $r = $idx->printSnap($name);
    flush();
    var_dump($r);
}
?>
--EXPECT--
NOSUCH:
NULL
x:
NULL
SNAP01:
00000000000000000000aa01 a.txt   5 1700000001 33188 alice 1000 staff 50
00000000000000000000aa02 b.txt   6 1700000002 33152  0  0
 docs   4096 1700000100 16877 alice 1000 staff 50
 link  docs/a.txt 8 1700000005 41471 bob 1001 wheel 0
NULL
