--TEST--
Calling SnapIndex::__construct again rebinds the object to the new account and releases the old connection
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/common.inc';

$a = ZudTest\account_id();
$b = ZudTest\account_id();
ZudTest\fill_index($a, [['full', '000000000000000000000a01', 'x', 5, 1700000000, 2, 1]]);
ZudTest\fill_index($b, [['full', '000000000000000000000b01', 'y', 7, 1700000000, 2, 1]]);

$idx = ZudTest\new_index($a);
$fds = ZudTest\open_fds();
echo $idx->getUsage(), "\n";
$idx->__construct($b, 4, 10, new ZudTest\Destination(), '/p.so', ZudTest\temp_dir(), '');
echo $idx->getUsage(), "\n";
var_dump(ZudTest\open_fds() - $fds);
?>
--EXPECT--
5
7
int(0)
