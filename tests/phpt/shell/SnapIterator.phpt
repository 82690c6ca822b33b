--TEST--
SnapIterator hands out each entry once, then null, and starts again after rewind
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/browse.inc';

$id = ZudTest\account_id();
fill_browse_snapshot($id);
$idx = ZudTest\new_index($id);

$it = $idx->listDir('/home/u/docs/sub', '/home/u', 'SNAP01');
var_dump($it->hasNext());
echo $it->getNext()['path'], "\n";
var_dump($it->hasNext(), $it->getNext(), $it->getNext());
var_dump($it->rewind(), $it->hasNext());
echo $it->getNext()['path'], "\n";

// Walked part-way, then rewound.
$it = $idx->listDir('/home/u/docs', '/home/u', 'SNAP01');
echo $it->getNext()['path'], ' ', $it->getNext()['path'], "\n";
var_dump($it->rewind());
show_iterator($it);

// An iterator over a directory with no entries.
$it = $idx->listDir('/home/u/none', '/home/u', 'SNAP01');
var_dump($it->hasNext(), $it->getNext());
?>
--EXPECT--
bool(true)
/home/u/docs/sub/c.txt
bool(false)
NULL
NULL
bool(true)
bool(true)
/home/u/docs/sub/c.txt
/home/u/docs/a.txt /home/u/docs/b.txt
bool(true)
  /home/u/docs/a.txt alice:staff 1700000001 5 100644
  /home/u/docs/b.txt : 1700000002 6 100600
  /home/u/docs/sub bob:wheel 1700000003 4096 40700
bool(false)
NULL
