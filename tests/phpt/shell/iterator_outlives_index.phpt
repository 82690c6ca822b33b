--TEST--
A SnapIterator keeps the connection open after its SnapIndex is released; the last one closes it
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/common.inc';

$id = ZudTest\account_id();
ZudTest\fill_index($id, [
    ['snap', 'SNAP01', 'a.txt', 0100644, 1, 1700000000],
    ['snap', 'SNAP01', 'b.txt', 0100644, 2, 1700000000],
]);

$before = ZudTest\open_fds();
$idx = ZudTest\new_index($id);
echo 'with index: +', ZudTest\open_fds() - $before, "\n";
$first = $idx->listDir('/r', '/r', 'SNAP01');
$second = $idx->listDir('/r', '/r', 'SNAP01');
unset($idx);
echo 'index released: +', ZudTest\open_fds() - $before, "\n";
while ($first->hasNext()) {
    echo $first->getNext()['path'], "\n";
}
unset($first);
echo 'first iterator released: +', ZudTest\open_fds() - $before, "\n";
var_dump($second->rewind());
echo $second->getNext()['path'], "\n";
unset($second);
echo 'last iterator released: +', ZudTest\open_fds() - $before, "\n";
?>
--EXPECT--
with index: +1
index released: +1
/r/a.txt
/r/b.txt
first iterator released: +1
bool(true)
/r/a.txt
last iterator released: +0
