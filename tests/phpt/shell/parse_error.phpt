--TEST--
Every method raises the parameter-parsing Exception naming its handler when its arguments do not parse
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/common.inc';
use ZudUrivi\SnapIndex;

$dest = new ZudTest\Destination();
$id = ZudTest\account_id();
$ws = ZudTest\temp_dir();
$idx = ZudTest\new_index();
$it = $idx->listDir('/r', '/r', 'SNAP01');

$cases = [
    'six arguments, as reflection reports' => fn() => new SnapIndex($id, 4, 10, $dest, '/p.so', $ws),
    'thread count not an int' => fn() => new SnapIndex($id, 'many', 10, $dest, '/p.so', $ws, ''),
    'destination not an object' => fn() => new SnapIndex($id, 4, 10, 'dest', '/p.so', $ws, ''),
    'setLogger without arguments' => fn() => $idx->setLogger(),
    'setLogger level not an int' => fn() => $idx->setLogger('/tmp/x.log', 'high'),
    'syncToRemote with null, although reflected nullable' => fn() => $idx->syncToRemote(null, '/s', 'SNAP01'),
    'syncToLocal with two arguments' => fn() => $idx->syncToLocal([], '/s'),
    'removeSnap with one argument' => fn() => $idx->removeSnap('/s'),
    'getFileStat with two arguments' => fn() => $idx->getFileStat('/a', '/a'),
    'listDir with four arguments' => fn() => $idx->listDir('/a', '/a', 'SNAP01', 1),
    'getUsage with one argument' => fn() => $idx->getUsage(1),
    'importSnap with one argument' => fn() => $idx->importSnap('/f'),
    'exportDB statically without arguments' => fn() => SnapIndex::exportDB(),
    'importDB with an array' => fn() => SnapIndex::importDB([]),
    'printFull with one argument' => fn() => $idx->printFull('x'),
    'printSnap without arguments' => fn() => $idx->printSnap(),
    'SnapIterator::getNext with one argument' => fn() => $it->getNext(1),
    'SnapIterator::hasNext with one argument' => fn() => $it->hasNext(1),
    'SnapIterator::rewind with one argument' => fn() => $it->rewind(1),
];
foreach ($cases as $what => $call) {
    echo "$what: ";
    ZudTest\show_throw($call);
}
echo "seven arguments: ";
ZudTest\show_throw(fn() => new SnapIndex($id, 4, 10, $dest, '/p.so', $ws, ''));
?>
--EXPECTF--
six arguments, as reflection reports: Exception(0): Failed on zend_parse_parameters. File: %s/ext/snap_index.cc Function: zim_SnapIndex___construct Line: %d [previous ArgumentCountError]
thread count not an int: Exception(0): Failed on zend_parse_parameters. File: %s/ext/snap_index.cc Function: zim_SnapIndex___construct Line: %d [previous TypeError]
destination not an object: Exception(0): Failed on zend_parse_parameters. File: %s/ext/snap_index.cc Function: zim_SnapIndex___construct Line: %d [previous TypeError]
setLogger without arguments: Exception(0): Failed on zend_parse_parameters. File: %s/ext/snap_index.cc Function: zim_SnapIndex_setLogger Line: %d [previous ArgumentCountError]
setLogger level not an int: Exception(0): Failed on zend_parse_parameters. File: %s/ext/snap_index.cc Function: zim_SnapIndex_setLogger Line: %d [previous TypeError]
syncToRemote with null, although reflected nullable: Exception(0): Failed on zend_parse_parameters. File: %s/ext/method_backup.cc Function: zim_SnapIndex_syncToRemote Line: %d [previous TypeError]
syncToLocal with two arguments: Exception(0): Failed on zend_parse_parameters. File: %s/ext/method_restore.cc Function: zim_SnapIndex_syncToLocal Line: %d [previous ArgumentCountError]
removeSnap with one argument: Exception(0): Failed on zend_parse_parameters. File: %s/ext/method_maintenance.cc Function: zim_SnapIndex_removeSnap Line: %d [previous ArgumentCountError]
getFileStat with two arguments: Exception(0): Failed on zend_parse_parameters. File: %s/ext/browse_methods.cc Function: zim_SnapIndex_getFileStat Line: %d [previous ArgumentCountError]
listDir with four arguments: Exception(0): Failed on zend_parse_parameters. File: %s/ext/browse_methods.cc Function: zim_SnapIndex_listDir Line: %d [previous ArgumentCountError]
getUsage with one argument: Exception(0): Failed on zend_parse_parameters. File: %s/ext/diagnostics_methods.cc Function: zim_SnapIndex_getUsage Line: %d [previous ArgumentCountError]
importSnap with one argument: Exception(0): Failed on zend_parse_parameters. File: %s/ext/method_maintenance.cc Function: zim_SnapIndex_importSnap Line: %d [previous ArgumentCountError]
exportDB statically without arguments: Exception(0): Failed on zend_parse_parameters. File: %s/ext/method_maintenance.cc Function: zim_SnapIndex_exportDB Line: %d [previous ArgumentCountError]
importDB with an array: Exception(0): Failed on zend_parse_parameters. File: %s/ext/method_maintenance.cc Function: zim_SnapIndex_importDB Line: %d [previous TypeError]
printFull with one argument: Exception(0): Failed on zend_parse_parameters. File: %s/ext/diagnostics_methods.cc Function: zim_SnapIndex_printFull Line: %d [previous ArgumentCountError]
printSnap without arguments: Exception(0): Failed on zend_parse_parameters. File: %s/ext/diagnostics_methods.cc Function: zim_SnapIndex_printSnap Line: %d [previous ArgumentCountError]
SnapIterator::getNext with one argument: Exception(0): Failed on zend_parse_parameters. File: %s/ext/snap_iter.cc Function: zim_SnapIterator_getNext Line: %d [previous ArgumentCountError]
SnapIterator::hasNext with one argument: Exception(0): Failed on zend_parse_parameters. File: %s/ext/snap_iter.cc Function: zim_SnapIterator_hasNext Line: %d [previous ArgumentCountError]
SnapIterator::rewind with one argument: Exception(0): Failed on zend_parse_parameters. File: %s/ext/snap_iter.cc Function: zim_SnapIterator_rewind Line: %d [previous ArgumentCountError]
seven arguments: no exception
