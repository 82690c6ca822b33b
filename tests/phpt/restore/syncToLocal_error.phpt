--TEST--
SnapIndex::syncToLocal refuses bad arguments and a snapshot hash that does not match, before the plug-in is loaded
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/restore.inc';
use function ZudTest\{temp_dir, item, restore};
use const ZudTest\{SNAP, SNAP_PATH, HASH};

$store = temp_dir('store');
$dest = temp_dir('dest');
$rec = temp_dir('rec') . '/calls';
$id = ZudTest\account_id();
ZudTest\fill_snapshot($id, $store, ['a.txt' => [0100644, 1, 1600000000]]);
$fixture = fn(string $extra = '', string $hash = HASH, ?string $account = null) =>
    ZudTest\restore_index($account ?? $id, $store, ZudTest\fixture_plugin(),
                          ZudTest\fixture_auth($store, $rec, $extra), $hash);
$idx = $fixture();
$ok = item(SNAP_PATH, $dest);
$long = str_repeat('p', 4097);

$cases = [
    'name of 5 bytes' => [[$ok], SNAP_PATH, 'SNAP0'],
    'name of 13 bytes' => [[$ok], SNAP_PATH, 'SNAP012345678'],
    'empty source path' => [[$ok], '', SNAP],
    'source path of 4097 bytes' => [[$ok], $long, SNAP],
    'item not an array' => [['x'], SNAP_PATH, SNAP],
    'second item bad' => [[$ok, item('', $dest)], SNAP_PATH, SNAP],
    'no include' => [[array_diff_key($ok, ['include' => 1])], SNAP_PATH, SNAP],
    'no exclude' => [[array_diff_key($ok, ['exclude' => 1])], SNAP_PATH, SNAP],
    'no flags' => [[array_diff_key($ok, ['flags' => 1])], SNAP_PATH, SNAP],
    'no destination' => [[array_diff_key($ok, ['destination' => 1])], SNAP_PATH, SNAP],
    'destination of 4097 bytes' => [[item(SNAP_PATH, $long)], SNAP_PATH, SNAP],
    'source an int' => [[['source' => 7] + $ok], SNAP_PATH, SNAP],
    'exclude a string' => [[item(SNAP_PATH, $dest, 0, ['exclude' => '*'])], SNAP_PATH, SNAP],
    'empty include pattern' => [[item(SNAP_PATH, $dest, 0, ['include' => ['']])], SNAP_PATH, SNAP],
    'pattern an int' => [[item(SNAP_PATH, $dest, 0, ['exclude' => [1]])], SNAP_PATH, SNAP],
    'flags 512' => [[item(SNAP_PATH, $dest, 512)], SNAP_PATH, SNAP],
    'flags -1' => [[item(SNAP_PATH, $dest, -1)], SNAP_PATH, SNAP],
    'flags "4"' => [[['flags' => '4'] + $ok], SNAP_PATH, SNAP],
    'flags 4.0' => [[['flags' => 4.0] + $ok], SNAP_PATH, SNAP],
    'source path shorter than the name' => [[item('/a/b', $dest)], '/a', SNAP],
    'source outside' => [[item('/other/SNAP01', $dest)], SNAP_PATH, SNAP],
    'source beside' => [[item(SNAP_PATH . 'x/a.txt', $dest)], SNAP_PATH, SNAP],
    'source above' => [[item('/acct', $dest)], SNAP_PATH, SNAP],
];
foreach ($cases as $name => [$items, $path, $snap]) {
    echo "$name: ";
    restore($idx, $items, $path, $snap);
}
echo "arguments of the wrong type: ";
ZudTest\show_throw(fn() => $idx->syncToLocal('x', SNAP_PATH, SNAP));

echo "hash of another snapshot: ";
restore($fixture('', 'ffffffffffffffffffffffff'), [$ok]);
echo "no snapshot record: ";
restore($fixture('', HASH, ZudTest\account_id()), [$ok]);
echo "nothing was loaded: ";
var_dump(file_exists($rec), scandir($dest));

// The plug-in is loaded and the workers start and stop, even for nothing.
echo "no snapshot record and an empty hash, no items: ";
restore($fixture('', '', ZudTest\account_id()), []);
echo json_encode(array_count_values(array_map(fn($l) => explode(' ', $l)[0],
                                              file($rec, FILE_IGNORE_NEW_LINES)))), "\n";
echo "flags 1, 8 and 256 are accepted: ";
restore($idx, [item(SNAP_PATH, $dest, 1), item(SNAP_PATH, $dest, 8), item(SNAP_PATH, $dest, 256)]);
var_dump(file_get_contents("$dest/a.txt"));

echo "plug-in refusing the authentication: ";
restore($fixture('refuse=1'), [$ok]);
?>
--EXPECTF--
name of 5 bytes: Exception(0): Invalid snap_name length! Valid range: 6 - 12
name of 13 bytes: Exception(0): Invalid snap_name length! Valid range: 6 - 12
empty source path: Exception(0): Invalid source path length! Valid range: 1 - 4096
source path of 4097 bytes: Exception(0): Invalid source path length! Valid range: 1 - 4096
item not an array: Exception(0): Invalid sync_params
second item bad: Exception(0): Invalid sync_params
no include: Exception(0): Invalid sync_params
no exclude: Exception(0): Invalid sync_params
no flags: Exception(0): Invalid sync_params
no destination: Exception(0): Invalid sync_params
destination of 4097 bytes: Exception(0): Invalid sync_params
source an int: Exception(0): Invalid sync_params
exclude a string: Exception(0): Invalid sync_params
empty include pattern: Exception(0): Invalid sync_params
pattern an int: Exception(0): Invalid sync_params
flags 512: Exception(0): Invalid sync_params
flags -1: Exception(0): Invalid sync_params
flags "4": Exception(0): Invalid sync_params
flags 4.0: Exception(0): Invalid sync_params
source path shorter than the name: Exception(0): source_path length cannot be less than snap_name length!
source outside: Exception(0): Invalid source '/other/SNAP01'! It must be inside the snapshot path '/acct/SNAP01'
source beside: Exception(0): Invalid source '/acct/SNAP01x/a.txt'! It must be inside the snapshot path '/acct/SNAP01'
source above: Exception(0): Invalid source '/acct'! It must be inside the snapshot path '/acct/SNAP01'
arguments of the wrong type: Exception(0): Failed on zend_parse_parameters. File: %s/ext/method_restore.cc Function: zim_SnapIndex_syncToLocal Line: %d [previous TypeError]
hash of another snapshot: Exception(0): Hash values are not equal on SNAP01. Received value is ffffffffffffffffffffffff, the value stored is abcdef0123456789abcdef01
no snapshot record: Exception(0): Hash values are not equal on SNAP01. Received value is abcdef0123456789abcdef01, the value stored is NULL
nothing was loaded: bool(false)
array(2) {
  [0]=>
  string(1) "."
  [1]=>
  string(2) ".."
}
no snapshot record and an empty hash, no items: returned NULL
{"init_v2":1,"session_init":4,"session_close":4,"dtor":1}
flags 1, 8 and 256 are accepted: returned NULL
string(1) "x"
plug-in refusing the authentication: Exception(0): Invalid authentication provided
