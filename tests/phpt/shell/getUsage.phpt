--TEST--
SnapIndex::getUsage adds up the sizes of all global file records of the account, once each
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/common.inc';

$empty = ZudTest\new_index();
echo 'empty account: ', var_export($empty->getUsage(), true), "\n";

$id = ZudTest\account_id();
$shared = '00000000000000000000cc01';
ZudTest\fill_index($id, [
    ['full', $shared, 'a.txt', 5, 1700000000, 2, 2],
    ['full', '00000000000000000000cc02', 'b.txt', 7, 1700000000, 4, 0],   // deleted, not yet removed
    ['full', '00000000000000000000cc03', 'c.txt', 11, 1700000000, 1, 0],  // not yet stored
    ['full', '00000000000000000000cc04', 'big', 5000000000, 1700000000, 2, 1],
    ['snap', 'SNAP01', 'a.txt', 0100644, 5, 1700000000, '', '', $shared],
    ['snap', 'SNAP02', 'a.txt', 0100644, 5, 1700000000, '', '', $shared],
]);
$idx = ZudTest\new_index($id);
echo 'filled account: ', var_export($idx->getUsage(), true), "\n";
echo 'other accounts unaffected: ', $empty->getUsage(), "\n";
?>
--EXPECT--
empty account: 0
filled account: 5000000023
other accounts unaffected: 0
