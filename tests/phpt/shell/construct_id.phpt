--TEST--
SnapIndex::__construct refuses an account id that could leave the lock directory or be cut short
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/common.inc';
use ZudUrivi\SnapIndex;

$dest = new ZudTest\Destination();
$ws = ZudTest\temp_dir();
$base = ZudTest\account_id(42);
$cases = [
    'slash inside' => substr($base, 0, 20) . '/' . substr($base, 21),
    'climbing out' => '../../../../tmp/' . substr($base, 0, 26),
    'NUL inside' => substr($base, 0, 20) . "\0" . substr($base, 21),
    'slash in an id of 41 (length first)' => '/' . substr($base, 0, 40),
];
foreach ($cases as $what => $id) {
    echo "$what: ";
    ZudTest\show_throw(fn() => new SnapIndex($id, 4, 10, $dest, '/p.so', $ws, ''));
}
var_dump(file_exists("$ws/dozorurur"));
?>
--EXPECT--
slash inside: Exception(0): Invalid id! The id must not contain '/' or NUL bytes
climbing out: Exception(0): Invalid id! The id must not contain '/' or NUL bytes
NUL inside: Exception(0): Invalid id! The id must not contain '/' or NUL bytes
slash in an id of 41 (length first): Exception(0): Invalid id length! Valid range: 42 - 44
bool(false)
