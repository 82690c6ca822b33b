--TEST--
SnapIndex::__construct checks its limits in order, before it makes anything
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/common.inc';
use ZudUrivi\SnapIndex;

$dest = new ZudTest\Destination();
$ws = ZudTest\temp_dir();
$ok = ['id' => ZudTest\account_id(), 'threads' => 4, 'queue' => 10, 'so' => '/p.so', 'ws' => $ws,
       'hash' => ''];
$cases = [
    'id of 41' => ['id' => str_repeat('a', 41)],
    'id of 45' => ['id' => str_repeat('a', 45)],
    'id of 41 and no threads (id first)' => ['id' => str_repeat('a', 41), 'threads' => 0],
    'threads 0' => ['threads' => 0],
    'threads 101' => ['threads' => 101],
    'threads -1' => ['threads' => -1],
    'queue 0' => ['queue' => 0],
    'queue 301' => ['queue' => 301],
    'queue -5 and empty so_path (queue first)' => ['queue' => -5, 'so' => ''],
    'empty so_path' => ['so' => ''],
    'so_path of 4097' => ['so' => '/' . str_repeat('s', 4096)],
    'empty workspace' => ['ws' => ''],
    'workspace of 4097' => ['ws' => '/' . str_repeat('w', 4096)],
    'hash of 23' => ['hash' => str_repeat('h', 23)],
    'hash of 25' => ['hash' => str_repeat('h', 25)],
];
foreach ($cases as $what => $change) {
    $a = array_merge($ok, $change);
    echo "$what: ";
    ZudTest\show_throw(fn() => new SnapIndex($a['id'], $a['threads'], $a['queue'], $dest, $a['so'],
                                             $a['ws'], $a['hash']));
}
echo "workspace untouched by refused constructions: ";
var_dump(file_exists("$ws/dozorurur"));

$valid = [
    'id of 42' => ['id' => ZudTest\account_id(42)],
    'id of 43' => ['id' => ZudTest\account_id(43)],
    'id of 44' => ['id' => ZudTest\account_id(44)],
    'limits at their ends' => ['threads' => 1, 'queue' => 300],
    'limits at their other ends' => ['threads' => 100, 'queue' => 1],
    'hash of 24' => ['hash' => str_repeat('h', 24)],
    'so_path of 4096, workspace of 4096 that cannot be made' =>
        ['so' => '/' . str_repeat('s', 4095), 'ws' => '/' . str_repeat('w', 4095)],
];
foreach ($valid as $what => $change) {
    $a = array_merge($ok, $change);
    echo "$what: ";
    ZudTest\show_throw(fn() => new SnapIndex($a['id'], $a['threads'], $a['queue'], $dest, $a['so'],
                                             $a['ws'], $a['hash']));
}
?>
--EXPECT--
id of 41: Exception(0): Invalid id length! Valid range: 42 - 44
id of 45: Exception(0): Invalid id length! Valid range: 42 - 44
id of 41 and no threads (id first): Exception(0): Invalid id length! Valid range: 42 - 44
threads 0: Exception(0): Invalid number of threads! Valid range: 1 - 100
threads 101: Exception(0): Invalid number of threads! Valid range: 1 - 100
threads -1: Exception(0): Invalid number of threads! Valid range: 1 - 100
queue 0: Exception(0): Invalid queue size! Valid range: 1 - 300
queue 301: Exception(0): Invalid queue size! Valid range: 1 - 300
queue -5 and empty so_path (queue first): Exception(0): Invalid queue size! Valid range: 1 - 300
empty so_path: Exception(0): Invalid destination path length! Valid range: 1 - 4096
so_path of 4097: Exception(0): Invalid destination path length! Valid range: 1 - 4096
empty workspace: Exception(0): Invalid workspace path length! Valid range: 1 - 4096
workspace of 4097: Exception(0): Invalid workspace path length! Valid range: 1 - 4096
hash of 23: Exception(0): Hash value should be of length 24
hash of 25: Exception(0): Hash value should be of length 24
workspace untouched by refused constructions: bool(false)
id of 42: no exception
id of 43: no exception
id of 44: no exception
limits at their ends: no exception
limits at their other ends: no exception
hash of 24: no exception
so_path of 4096, workspace of 4096 that cannot be made: no exception
