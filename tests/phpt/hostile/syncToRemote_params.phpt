--TEST--
SnapIndex::syncToRemote refuses malformed arguments and parameter arrays of every shape with its validation or parsing message
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/params.inc';
use ZudTest\Params as P;

$idx = ZudTest\new_index(null, str_repeat('a', 24));
$messages = ['Invalid snap_name length! Valid range: 6 - 12', 'Invalid path length! Valid range: 1 - 4096',
             'Invalid sync_params!'];
$src = ZudTest\temp_dir('src');
$snap_path = '/dest/acct/SNAP01';
$element = ['source' => $src, 'destination' => $snap_path, 'exclude' => [], 'include' => []];
$link = ['path' => "$snap_path/l", 'size' => 1, 'mtime' => 1];
$call = fn($params, $path = '/dest/acct/SNAP01', $name = 'SNAP01') => fn() => $idx->syncToRemote($params, $path, $name);

$rows = ['valid (control)' => $call([$element])];
foreach (P\wrong_values() as $what => $v) {
    $rows["sync_params $what"] = $call($v);
    $rows["source_path $what"] = $call([$element], $v);
    $rows["snap_name $what"] = $call([$element], $snap_path, $v);
}
P\run_table('arguments', $rows, $messages);

$rows = [];
foreach (P\wrong_values() as $what => $v) {
    $rows["element $what"] = $call([$v]);
}
foreach (['source', 'destination'] as $key) {
    $rows["$key absent"] = $call([P\with($element, $key, P\ABSENT)]);
    $rows["$key empty"] = $call([P\with($element, $key, '')]);
    $rows["$key of 4096"] = $call([P\with($element, $key, str_repeat('d', 4096))]);
    foreach (P\wrong_values() as $what => $v) {
        $rows["$key $what"] = $call([P\with($element, $key, $v)]);
    }
}
foreach (['exclude', 'include'] as $key) {
    $rows["$key absent"] = $call([P\with($element, $key, P\ABSENT)]);
    $rows["$key holding an empty pattern"] = $call([P\with($element, $key, [''])]);
    foreach (P\wrong_values() as $what => $v) {
        $rows["$key $what"] = $call([P\with($element, $key, $v)]);
        $rows["$key holding $what"] = $call([P\with($element, $key, ['*.tmp', $v])]);
    }
}
$rows['snap_item null'] = $call([P\with($element, 'snap_item', null)]);
foreach (P\wrong_values() as $what => $v) {
    $rows["snap_item $what"] = $call([P\with($element, 'snap_item', $v)]);
    $rows["links $what"] = $call([P\with($element, 'links', $v)]);
    $rows["links holding $what"] = $call([P\with($element, 'links', [$v])]);
}
P\run_table('elements', $rows, $messages);

$rows = ['all keys' => $call([P\with($element, 'links', [$link + ['permissions' => 0644, 'owner' => 'u', 'group' => 'g']])])];
foreach (['path', 'size', 'mtime'] as $key) {
    $rows["$key absent"] = $call([P\with($element, 'links', [P\with($link, $key, P\ABSENT)])]);
}
foreach (['path', 'size', 'mtime', 'permissions', 'owner', 'group'] as $key) {
    foreach (P\wrong_values() as $what => $v) {
        $rows["$key $what"] = $call([P\with($element, 'links', [P\with($link, $key, $v)])]);
    }
}
P\run_table('link entries', $rows, $messages);
echo "done\n";
?>
--EXPECT--
arguments:
  valid (control): accepted (then Exception)
  sync_params null: parse failure [TypeError: ZudUrivi\SnapIndex::syncToRemote(): Argument #1 ($sync_params) must be of type array, null given]
  source_path null: Exception(0): Invalid path length! Valid range: 1 - 4096 [coerced]
  snap_name null: Exception(0): Invalid snap_name length! Valid range: 6 - 12 [coerced]
  sync_params int: parse failure [TypeError: ZudUrivi\SnapIndex::syncToRemote(): Argument #1 ($sync_params) must be of type array, int given]
  source_path int: Exception(0): Invalid parameters! path_len (1) <= snap_name_len (6)
  snap_name int: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  sync_params negative int: parse failure [TypeError: ZudUrivi\SnapIndex::syncToRemote(): Argument #1 ($sync_params) must be of type array, int given]
  source_path negative int: Exception(0): Invalid parameters! path_len (2) <= snap_name_len (6)
  snap_name negative int: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  sync_params PHP_INT_MAX: parse failure [TypeError: ZudUrivi\SnapIndex::syncToRemote(): Argument #1 ($sync_params) must be of type array, int given]
  source_path PHP_INT_MAX: accepted (then Exception)
  snap_name PHP_INT_MAX: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  sync_params float: parse failure [TypeError: ZudUrivi\SnapIndex::syncToRemote(): Argument #1 ($sync_params) must be of type array, float given]
  source_path float: Exception(0): Invalid parameters! path_len (3) <= snap_name_len (6)
  snap_name float: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  sync_params nested array: Exception(0): Invalid sync_params!
  source_path nested array: parse failure [TypeError: ZudUrivi\SnapIndex::syncToRemote(): Argument #2 ($source_path) must be of type string, array given]
  snap_name nested array: parse failure [TypeError: ZudUrivi\SnapIndex::syncToRemote(): Argument #3 ($snap_name) must be of type string, array given]
  sync_params object: parse failure [TypeError: ZudUrivi\SnapIndex::syncToRemote(): Argument #1 ($sync_params) must be of type array, stdClass given]
  source_path object: parse failure [TypeError: ZudUrivi\SnapIndex::syncToRemote(): Argument #2 ($source_path) must be of type string, stdClass given]
  snap_name object: parse failure [TypeError: ZudUrivi\SnapIndex::syncToRemote(): Argument #3 ($snap_name) must be of type string, stdClass given]
  sync_params string with NUL: parse failure [TypeError: ZudUrivi\SnapIndex::syncToRemote(): Argument #1 ($sync_params) must be of type array, string given]
  source_path string with NUL: Exception(0): Invalid source_path! The source_path must not contain NUL bytes
  snap_name string with NUL: accepted (then Exception)
  sync_params string of 4097: parse failure [TypeError: ZudUrivi\SnapIndex::syncToRemote(): Argument #1 ($sync_params) must be of type array, string given]
  source_path string of 4097: Exception(0): Invalid path length! Valid range: 1 - 4096
  snap_name string of 4097: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  sync_params bool: parse failure [TypeError: ZudUrivi\SnapIndex::syncToRemote(): Argument #1 ($sync_params) must be of type array, bool given]
  source_path bool: Exception(0): Invalid parameters! path_len (1) <= snap_name_len (6)
  snap_name bool: Exception(0): Invalid snap_name length! Valid range: 6 - 12
elements:
  element null: Exception(0): Invalid sync_params!
  element int: Exception(0): Invalid sync_params!
  element negative int: Exception(0): Invalid sync_params!
  element PHP_INT_MAX: Exception(0): Invalid sync_params!
  element float: Exception(0): Invalid sync_params!
  element nested array: Exception(0): Invalid sync_params!
  element object: Exception(0): Invalid sync_params!
  element string with NUL: Exception(0): Invalid sync_params!
  element string of 4097: Exception(0): Invalid sync_params!
  element bool: Exception(0): Invalid sync_params!
  source absent: Exception(0): Invalid sync_params!
  source empty: Exception(0): Invalid sync_params!
  source of 4096: accepted (then Exception)
  source null: Exception(0): Invalid sync_params!
  source int: Exception(0): Invalid sync_params!
  source negative int: Exception(0): Invalid sync_params!
  source PHP_INT_MAX: Exception(0): Invalid sync_params!
  source float: Exception(0): Invalid sync_params!
  source nested array: Exception(0): Invalid sync_params!
  source object: Exception(0): Invalid sync_params!
  source string with NUL: Exception(0): Invalid source! The source must not contain NUL bytes
  source string of 4097: Exception(0): Invalid sync_params!
  source bool: Exception(0): Invalid sync_params!
  destination absent: Exception(0): Invalid sync_params!
  destination empty: Exception(0): Invalid sync_params!
  destination of 4096: accepted (then Exception)
  destination null: Exception(0): Invalid sync_params!
  destination int: Exception(0): Invalid sync_params!
  destination negative int: Exception(0): Invalid sync_params!
  destination PHP_INT_MAX: Exception(0): Invalid sync_params!
  destination float: Exception(0): Invalid sync_params!
  destination nested array: Exception(0): Invalid sync_params!
  destination object: Exception(0): Invalid sync_params!
  destination string with NUL: Exception(0): Invalid destination! The destination must not contain NUL bytes
  destination string of 4097: Exception(0): Invalid sync_params!
  destination bool: Exception(0): Invalid sync_params!
  exclude absent: Exception(0): Invalid sync_params!
  exclude holding an empty pattern: Exception(0): Invalid sync_params!
  exclude null: Exception(0): Invalid sync_params!
  exclude holding null: Exception(0): Invalid sync_params!
  exclude int: Exception(0): Invalid sync_params!
  exclude holding int: Exception(0): Invalid sync_params!
  exclude negative int: Exception(0): Invalid sync_params!
  exclude holding negative int: Exception(0): Invalid sync_params!
  exclude PHP_INT_MAX: Exception(0): Invalid sync_params!
  exclude holding PHP_INT_MAX: Exception(0): Invalid sync_params!
  exclude float: Exception(0): Invalid sync_params!
  exclude holding float: Exception(0): Invalid sync_params!
  exclude nested array: Exception(0): Invalid sync_params!
  exclude holding nested array: Exception(0): Invalid sync_params!
  exclude object: Exception(0): Invalid sync_params!
  exclude holding object: Exception(0): Invalid sync_params!
  exclude string with NUL: Exception(0): Invalid sync_params!
  exclude holding string with NUL: Exception(0): Invalid exclude! The exclude must not contain NUL bytes
  exclude string of 4097: Exception(0): Invalid sync_params!
  exclude holding string of 4097: Exception(0): Invalid sync_params!
  exclude bool: Exception(0): Invalid sync_params!
  exclude holding bool: Exception(0): Invalid sync_params!
  include absent: Exception(0): Invalid sync_params!
  include holding an empty pattern: Exception(0): Invalid sync_params!
  include null: Exception(0): Invalid sync_params!
  include holding null: Exception(0): Invalid sync_params!
  include int: Exception(0): Invalid sync_params!
  include holding int: Exception(0): Invalid sync_params!
  include negative int: Exception(0): Invalid sync_params!
  include holding negative int: Exception(0): Invalid sync_params!
  include PHP_INT_MAX: Exception(0): Invalid sync_params!
  include holding PHP_INT_MAX: Exception(0): Invalid sync_params!
  include float: Exception(0): Invalid sync_params!
  include holding float: Exception(0): Invalid sync_params!
  include nested array: Exception(0): Invalid sync_params!
  include holding nested array: Exception(0): Invalid sync_params!
  include object: Exception(0): Invalid sync_params!
  include holding object: Exception(0): Invalid sync_params!
  include string with NUL: Exception(0): Invalid sync_params!
  include holding string with NUL: Exception(0): Invalid include! The include must not contain NUL bytes
  include string of 4097: Exception(0): Invalid sync_params!
  include holding string of 4097: Exception(0): Invalid sync_params!
  include bool: Exception(0): Invalid sync_params!
  include holding bool: Exception(0): Invalid sync_params!
  snap_item null: accepted (then Exception)
  links null: Exception(0): Invalid sync_params!
  links holding null: Exception(0): Invalid sync_params!
  snap_item int: Exception(0): Invalid sync_params!
  links int: Exception(0): Invalid sync_params!
  links holding int: Exception(0): Invalid sync_params!
  snap_item negative int: Exception(0): Invalid sync_params!
  links negative int: Exception(0): Invalid sync_params!
  links holding negative int: Exception(0): Invalid sync_params!
  snap_item PHP_INT_MAX: Exception(0): Invalid sync_params!
  links PHP_INT_MAX: Exception(0): Invalid sync_params!
  links holding PHP_INT_MAX: Exception(0): Invalid sync_params!
  snap_item float: Exception(0): Invalid sync_params!
  links float: Exception(0): Invalid sync_params!
  links holding float: Exception(0): Invalid sync_params!
  snap_item nested array: Exception(0): Invalid sync_params!
  links nested array: Exception(0): Invalid sync_params!
  links holding nested array: Exception(0): Invalid sync_params!
  snap_item object: accepted (then Exception)
  links object: Exception(0): Invalid sync_params!
  links holding object: Exception(0): Invalid sync_params!
  snap_item string with NUL: Exception(0): Invalid sync_params!
  links string with NUL: Exception(0): Invalid sync_params!
  links holding string with NUL: Exception(0): Invalid sync_params!
  snap_item string of 4097: Exception(0): Invalid sync_params!
  links string of 4097: Exception(0): Invalid sync_params!
  links holding string of 4097: Exception(0): Invalid sync_params!
  snap_item bool: Exception(0): Invalid sync_params!
  links bool: Exception(0): Invalid sync_params!
  links holding bool: Exception(0): Invalid sync_params!
link entries:
  all keys: accepted (then Exception)
  path absent: Exception(0): Invalid sync_params!
  size absent: Exception(0): Invalid sync_params!
  mtime absent: Exception(0): Invalid sync_params!
  path null: Exception(0): Invalid sync_params!
  path int: Exception(0): Invalid sync_params!
  path negative int: Exception(0): Invalid sync_params!
  path PHP_INT_MAX: Exception(0): Invalid sync_params!
  path float: Exception(0): Invalid sync_params!
  path nested array: Exception(0): Invalid sync_params!
  path object: Exception(0): Invalid sync_params!
  path string with NUL: Exception(0): Invalid path! The path must not contain NUL bytes
  path string of 4097: accepted (then Exception)
  path bool: Exception(0): Invalid sync_params!
  size null: Exception(0): Invalid sync_params!
  size int: accepted (then Exception)
  size negative int: accepted (then Exception)
  size PHP_INT_MAX: accepted (then Exception)
  size float: Exception(0): Invalid sync_params!
  size nested array: Exception(0): Invalid sync_params!
  size object: Exception(0): Invalid sync_params!
  size string with NUL: Exception(0): Invalid sync_params!
  size string of 4097: Exception(0): Invalid sync_params!
  size bool: Exception(0): Invalid sync_params!
  mtime null: Exception(0): Invalid sync_params!
  mtime int: accepted (then Exception)
  mtime negative int: accepted (then Exception)
  mtime PHP_INT_MAX: accepted (then Exception)
  mtime float: Exception(0): Invalid sync_params!
  mtime nested array: Exception(0): Invalid sync_params!
  mtime object: Exception(0): Invalid sync_params!
  mtime string with NUL: Exception(0): Invalid sync_params!
  mtime string of 4097: Exception(0): Invalid sync_params!
  mtime bool: Exception(0): Invalid sync_params!
  permissions null: Exception(0): Invalid sync_params!
  permissions int: accepted (then Exception)
  permissions negative int: accepted (then Exception)
  permissions PHP_INT_MAX: accepted (then Exception)
  permissions float: Exception(0): Invalid sync_params!
  permissions nested array: Exception(0): Invalid sync_params!
  permissions object: Exception(0): Invalid sync_params!
  permissions string with NUL: Exception(0): Invalid sync_params!
  permissions string of 4097: Exception(0): Invalid sync_params!
  permissions bool: Exception(0): Invalid sync_params!
  owner null: Exception(0): Invalid sync_params!
  owner int: Exception(0): Invalid sync_params!
  owner negative int: Exception(0): Invalid sync_params!
  owner PHP_INT_MAX: Exception(0): Invalid sync_params!
  owner float: Exception(0): Invalid sync_params!
  owner nested array: Exception(0): Invalid sync_params!
  owner object: Exception(0): Invalid sync_params!
  owner string with NUL: accepted (then Exception)
  owner string of 4097: accepted (then Exception)
  owner bool: Exception(0): Invalid sync_params!
  group null: Exception(0): Invalid sync_params!
  group int: Exception(0): Invalid sync_params!
  group negative int: Exception(0): Invalid sync_params!
  group PHP_INT_MAX: Exception(0): Invalid sync_params!
  group float: Exception(0): Invalid sync_params!
  group nested array: Exception(0): Invalid sync_params!
  group object: Exception(0): Invalid sync_params!
  group string with NUL: accepted (then Exception)
  group string of 4097: accepted (then Exception)
  group bool: Exception(0): Invalid sync_params!
done
