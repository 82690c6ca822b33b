--TEST--
SnapIndex::syncToLocal refuses malformed arguments and restore items of every shape with its validation or parsing message
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/params.inc';
use ZudTest\Params as P;

$idx = ZudTest\new_index();
$messages = ['Invalid snap_name length! Valid range: 6 - 12', 'Invalid source path length! Valid range: 1 - 4096',
             'Invalid sync_params', 'source_path length cannot be less than snap_name length!'];
$snap_path = '/dest/acct/SNAP01';
$item = ['source' => "$snap_path/docs", 'destination' => ZudTest\temp_dir('restore'), 'exclude' => [],
         'include' => [], 'flags' => 0];
$call = fn($params, $path = '/dest/acct/SNAP01', $name = 'SNAP01') => fn() => $idx->syncToLocal($params, $path, $name);

$rows = ['valid (control)' => $call([$item])];
foreach (P\wrong_values() as $what => $v) {
    $rows["sync_params $what"] = $call($v);
    $rows["source_path $what"] = $call([$item], $v);
    $rows["snap_name $what"] = $call([$item], $snap_path, $v);
}
P\run_table('arguments', $rows, $messages);

$rows = [];
foreach (P\wrong_values() as $what => $v) {
    $rows["item $what"] = $call([$v]);
}
foreach (['source', 'destination'] as $key) {
    $rows["$key absent"] = $call([P\with($item, $key, P\ABSENT)]);
    $rows["$key empty"] = $call([P\with($item, $key, '')]);
    foreach (P\wrong_values() as $what => $v) {
        $rows["$key $what"] = $call([P\with($item, $key, $v)]);
    }
}
foreach (['exclude', 'include'] as $key) {
    $rows["$key absent"] = $call([P\with($item, $key, P\ABSENT)]);
    $rows["$key holding an empty pattern"] = $call([P\with($item, $key, [''])]);
    foreach (P\wrong_values() as $what => $v) {
        $rows["$key $what"] = $call([P\with($item, $key, $v)]);
        $rows["$key holding $what"] = $call([P\with($item, $key, ['*.tmp', $v])]);
    }
}
$rows['flags absent'] = $call([P\with($item, 'flags', P\ABSENT)]);
foreach (['0' => 0, '511' => 511, '512' => 512, 'numeric string' => '4'] + P\wrong_values() as $what => $v) {
    $rows["flags $what"] = $call([P\with($item, 'flags', $v)]);
}
P\run_table('items', $rows, $messages);
echo "done\n";
?>
--EXPECT--
arguments:
  valid (control): accepted (then Exception)
  sync_params null: parse failure [TypeError: ZudUrivi\SnapIndex::syncToLocal(): Argument #1 ($sync_params) must be of type array, null given]
  source_path null: Exception(0): Invalid source path length! Valid range: 1 - 4096 [coerced]
  snap_name null: Exception(0): Invalid snap_name length! Valid range: 6 - 12 [coerced]
  sync_params int: parse failure [TypeError: ZudUrivi\SnapIndex::syncToLocal(): Argument #1 ($sync_params) must be of type array, int given]
  source_path int: Exception(0): source_path length cannot be less than snap_name length!
  snap_name int: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  sync_params negative int: parse failure [TypeError: ZudUrivi\SnapIndex::syncToLocal(): Argument #1 ($sync_params) must be of type array, int given]
  source_path negative int: Exception(0): source_path length cannot be less than snap_name length!
  snap_name negative int: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  sync_params PHP_INT_MAX: parse failure [TypeError: ZudUrivi\SnapIndex::syncToLocal(): Argument #1 ($sync_params) must be of type array, int given]
  source_path PHP_INT_MAX: Exception(0): Invalid source '/dest/acct/SNAP01/docs'! It must be inside the snapshot path '9223372036854775807'
  snap_name PHP_INT_MAX: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  sync_params float: parse failure [TypeError: ZudUrivi\SnapIndex::syncToLocal(): Argument #1 ($sync_params) must be of type array, float given]
  source_path float: Exception(0): source_path length cannot be less than snap_name length!
  snap_name float: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  sync_params nested array: Exception(0): Invalid sync_params
  source_path nested array: parse failure [TypeError: ZudUrivi\SnapIndex::syncToLocal(): Argument #2 ($source_path) must be of type string, array given]
  snap_name nested array: parse failure [TypeError: ZudUrivi\SnapIndex::syncToLocal(): Argument #3 ($snap_name) must be of type string, array given]
  sync_params object: parse failure [TypeError: ZudUrivi\SnapIndex::syncToLocal(): Argument #1 ($sync_params) must be of type array, stdClass given]
  source_path object: parse failure [TypeError: ZudUrivi\SnapIndex::syncToLocal(): Argument #2 ($source_path) must be of type string, stdClass given]
  snap_name object: parse failure [TypeError: ZudUrivi\SnapIndex::syncToLocal(): Argument #3 ($snap_name) must be of type string, stdClass given]
  sync_params string with NUL: parse failure [TypeError: ZudUrivi\SnapIndex::syncToLocal(): Argument #1 ($sync_params) must be of type array, string given]
  source_path string with NUL: Exception(0): Invalid source_path! The source_path must not contain NUL bytes
  snap_name string with NUL: accepted (then Exception)
  sync_params string of 4097: parse failure [TypeError: ZudUrivi\SnapIndex::syncToLocal(): Argument #1 ($sync_params) must be of type array, string given]
  source_path string of 4097: Exception(0): Invalid source path length! Valid range: 1 - 4096
  snap_name string of 4097: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  sync_params bool: parse failure [TypeError: ZudUrivi\SnapIndex::syncToLocal(): Argument #1 ($sync_params) must be of type array, bool given]
  source_path bool: Exception(0): source_path length cannot be less than snap_name length!
  snap_name bool: Exception(0): Invalid snap_name length! Valid range: 6 - 12
items:
  item null: Exception(0): Invalid sync_params
  item int: Exception(0): Invalid sync_params
  item negative int: Exception(0): Invalid sync_params
  item PHP_INT_MAX: Exception(0): Invalid sync_params
  item float: Exception(0): Invalid sync_params
  item nested array: Exception(0): Invalid sync_params
  item object: Exception(0): Invalid sync_params
  item string with NUL: Exception(0): Invalid sync_params
  item string of 4097: Exception(0): Invalid sync_params
  item bool: Exception(0): Invalid sync_params
  source absent: Exception(0): Invalid sync_params
  source empty: Exception(0): Invalid sync_params
  source null: Exception(0): Invalid sync_params
  source int: Exception(0): Invalid sync_params
  source negative int: Exception(0): Invalid sync_params
  source PHP_INT_MAX: Exception(0): Invalid sync_params
  source float: Exception(0): Invalid sync_params
  source nested array: Exception(0): Invalid sync_params
  source object: Exception(0): Invalid sync_params
  source string with NUL: Exception(0): Invalid source! The source must not contain NUL bytes
  source string of 4097: Exception(0): Invalid sync_params
  source bool: Exception(0): Invalid sync_params
  destination absent: Exception(0): Invalid sync_params
  destination empty: Exception(0): Invalid sync_params
  destination null: Exception(0): Invalid sync_params
  destination int: Exception(0): Invalid sync_params
  destination negative int: Exception(0): Invalid sync_params
  destination PHP_INT_MAX: Exception(0): Invalid sync_params
  destination float: Exception(0): Invalid sync_params
  destination nested array: Exception(0): Invalid sync_params
  destination object: Exception(0): Invalid sync_params
  destination string with NUL: Exception(0): Invalid destination! The destination must not contain NUL bytes
  destination string of 4097: Exception(0): Invalid sync_params
  destination bool: Exception(0): Invalid sync_params
  exclude absent: Exception(0): Invalid sync_params
  exclude holding an empty pattern: Exception(0): Invalid sync_params
  exclude null: Exception(0): Invalid sync_params
  exclude holding null: Exception(0): Invalid sync_params
  exclude int: Exception(0): Invalid sync_params
  exclude holding int: Exception(0): Invalid sync_params
  exclude negative int: Exception(0): Invalid sync_params
  exclude holding negative int: Exception(0): Invalid sync_params
  exclude PHP_INT_MAX: Exception(0): Invalid sync_params
  exclude holding PHP_INT_MAX: Exception(0): Invalid sync_params
  exclude float: Exception(0): Invalid sync_params
  exclude holding float: Exception(0): Invalid sync_params
  exclude nested array: Exception(0): Invalid sync_params
  exclude holding nested array: Exception(0): Invalid sync_params
  exclude object: Exception(0): Invalid sync_params
  exclude holding object: Exception(0): Invalid sync_params
  exclude string with NUL: Exception(0): Invalid sync_params
  exclude holding string with NUL: Exception(0): Invalid exclude! The exclude must not contain NUL bytes
  exclude string of 4097: Exception(0): Invalid sync_params
  exclude holding string of 4097: Exception(0): Invalid sync_params
  exclude bool: Exception(0): Invalid sync_params
  exclude holding bool: Exception(0): Invalid sync_params
  include absent: Exception(0): Invalid sync_params
  include holding an empty pattern: Exception(0): Invalid sync_params
  include null: Exception(0): Invalid sync_params
  include holding null: Exception(0): Invalid sync_params
  include int: Exception(0): Invalid sync_params
  include holding int: Exception(0): Invalid sync_params
  include negative int: Exception(0): Invalid sync_params
  include holding negative int: Exception(0): Invalid sync_params
  include PHP_INT_MAX: Exception(0): Invalid sync_params
  include holding PHP_INT_MAX: Exception(0): Invalid sync_params
  include float: Exception(0): Invalid sync_params
  include holding float: Exception(0): Invalid sync_params
  include nested array: Exception(0): Invalid sync_params
  include holding nested array: Exception(0): Invalid sync_params
  include object: Exception(0): Invalid sync_params
  include holding object: Exception(0): Invalid sync_params
  include string with NUL: Exception(0): Invalid sync_params
  include holding string with NUL: Exception(0): Invalid include! The include must not contain NUL bytes
  include string of 4097: Exception(0): Invalid sync_params
  include holding string of 4097: Exception(0): Invalid sync_params
  include bool: Exception(0): Invalid sync_params
  include holding bool: Exception(0): Invalid sync_params
  flags absent: Exception(0): Invalid sync_params
  flags 0: accepted (then Exception)
  flags 511: accepted (then Exception)
  flags 512: Exception(0): Invalid sync_params
  flags numeric string: Exception(0): Invalid sync_params
  flags null: Exception(0): Invalid sync_params
  flags int: accepted (then Exception)
  flags negative int: Exception(0): Invalid sync_params
  flags PHP_INT_MAX: Exception(0): Invalid sync_params
  flags float: Exception(0): Invalid sync_params
  flags nested array: Exception(0): Invalid sync_params
  flags object: Exception(0): Invalid sync_params
  flags string with NUL: Exception(0): Invalid sync_params
  flags string of 4097: Exception(0): Invalid sync_params
  flags bool: Exception(0): Invalid sync_params
done
