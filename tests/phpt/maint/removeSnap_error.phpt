--TEST--
SnapIndex::removeSnap refuses bad arguments before touching the index, and reports a missing snapshot
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/maint.inc';

$idx = ZudTest\new_index();
foreach ([
    'name of 5 bytes' => ['/d/acct/SNAP0', 'SNAP0'],
    'name of 13 bytes' => ['/d/acct/SNAP000000001', 'SNAP000000001'],
    'empty source path' => ['', 'SNAP01'],
    'source path of 4097 bytes' => [str_repeat('a', 4097), 'SNAP01'],
    'source path shorter than the name' => ['SNAP1', 'SNAP01'],
    'name with a slash' => ['/d/acct/ab/../x', 'ab/../x'],
    'name with a NUL byte' => ["/d/acct/SNAP\0x", "SNAP\0x"],
    'no such snapshot' => ['/d/acct/SNAP01', 'SNAP01'],
] as $what => [$source, $name]) {
    echo "$what: ";
    ZudTest\show_throw(fn() => var_dump($idx->removeSnap($source, $name, false)));
}
echo 'too few arguments: ';
ZudTest\show_throw(fn() => $idx->removeSnap('/d/acct/SNAP01'));
?>
--EXPECTF--
name of 5 bytes: Exception(0): Invalid snap_name length! Valid range: 6 - 12
name of 13 bytes: Exception(0): Invalid snap_name length! Valid range: 6 - 12
empty source path: Exception(0): Invalid source path length! Valid range: 1 - 4096
source path of 4097 bytes: Exception(0): Invalid source path length! Valid range: 1 - 4096
source path shorter than the name: Exception(0): source_path length cannot be less than snap_name length!
name with a slash: Exception(0): Invalid snap_name! The snap_name must not contain '/' or NUL bytes
name with a NUL byte: Exception(0): Invalid snap_name! The snap_name must not contain '/' or NUL bytes
no such snapshot: Exception(0): Unable to remove SNAP01 from the snaps meta table

too few arguments: Exception(0): Failed on zend_parse_parameters. File: %smethod_maintenance.cc Function: zim_SnapIndex_removeSnap Line: %d [previous ArgumentCountError]
