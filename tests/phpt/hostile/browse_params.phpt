--TEST--
SnapIndex::getFileStat and SnapIndex::listDir refuse arguments of the wrong kind with their validation or parsing message
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/params.inc';
use ZudTest\Params as P;

$idx = ZudTest\new_index();
$messages = ['Invalid snap_name length! Valid range: 6 - 12', 'Invalid file path length! Valid range: 1 - 4096',
             'Invalid path length! Valid range: 1 - 4096',
             'file_path length cannot be less than the path length!'];
foreach (['getFileStat', 'listDir'] as $method) {
    $call = fn($file_path, $path, $snap) => fn() => (fn($r) => is_object($r) ? get_class($r) : $r)(
        $idx->$method($file_path, $path, $snap));
    $rows = ['valid (control)' => $call('/a/b', '/a', 'SNAP01'),
             'two arguments' => fn() => $idx->$method('/a/b', '/a'),
             'four arguments' => fn() => $idx->$method('/a/b', '/a', 'SNAP01', 1)];
    foreach (P\wrong_values() as $what => $v) {
        $rows["file_path $what"] = $call($v, '/', 'SNAP01');
        $rows["path $what"] = $call('/a/b/c', $v, 'SNAP01');
        $rows["snap_name $what"] = $call('/a/b', '/a', $v);
    }
    P\run_table($method, $rows, $messages);
}
echo "done\n";
?>
--EXPECT--
getFileStat:
  valid (control): returned NULL
  two arguments: parse failure [ArgumentCountError: ZudUrivi\SnapIndex::getFileStat() expects exactly 3 arguments, 2 given]
  four arguments: parse failure [ArgumentCountError: ZudUrivi\SnapIndex::getFileStat() expects exactly 3 arguments, 4 given]
  file_path null: Exception(0): Invalid file path length! Valid range: 1 - 4096 [coerced]
  path null: Exception(0): Invalid path length! Valid range: 1 - 4096 [coerced]
  snap_name null: Exception(0): Invalid snap_name length! Valid range: 6 - 12 [coerced]
  file_path int: returned NULL
  path int: returned NULL
  snap_name int: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  file_path negative int: returned NULL
  path negative int: returned NULL
  snap_name negative int: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  file_path PHP_INT_MAX: returned NULL
  path PHP_INT_MAX: Exception(0): file_path length cannot be less than the path length!
  snap_name PHP_INT_MAX: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  file_path float: returned NULL
  path float: returned NULL
  snap_name float: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  file_path nested array: parse failure [TypeError: ZudUrivi\SnapIndex::getFileStat(): Argument #1 must be of type string, array given]
  path nested array: parse failure [TypeError: ZudUrivi\SnapIndex::getFileStat(): Argument #2 must be of type string, array given]
  snap_name nested array: parse failure [TypeError: ZudUrivi\SnapIndex::getFileStat(): Argument #3 must be of type string, array given]
  file_path object: parse failure [TypeError: ZudUrivi\SnapIndex::getFileStat(): Argument #1 must be of type string, stdClass given]
  path object: parse failure [TypeError: ZudUrivi\SnapIndex::getFileStat(): Argument #2 must be of type string, stdClass given]
  snap_name object: parse failure [TypeError: ZudUrivi\SnapIndex::getFileStat(): Argument #3 must be of type string, stdClass given]
  file_path string with NUL: Exception(0): Invalid file_path! The file_path must not contain NUL bytes
  path string with NUL: Exception(0): file_path length cannot be less than the path length!
  snap_name string with NUL: returned NULL
  file_path string of 4097: Exception(0): Invalid file path length! Valid range: 1 - 4096
  path string of 4097: Exception(0): Invalid path length! Valid range: 1 - 4096
  snap_name string of 4097: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  file_path bool: returned NULL
  path bool: returned NULL
  snap_name bool: Exception(0): Invalid snap_name length! Valid range: 6 - 12
listDir:
  valid (control): returned 'ZudUrivi\\SnapIterator'
  two arguments: parse failure [ArgumentCountError: ZudUrivi\SnapIndex::listDir() expects exactly 3 arguments, 2 given]
  four arguments: parse failure [ArgumentCountError: ZudUrivi\SnapIndex::listDir() expects exactly 3 arguments, 4 given]
  file_path null: Exception(0): Invalid file path length! Valid range: 1 - 4096 [coerced]
  path null: Exception(0): Invalid path length! Valid range: 1 - 4096 [coerced]
  snap_name null: Exception(0): Invalid snap_name length! Valid range: 6 - 12 [coerced]
  file_path int: returned 'ZudUrivi\\SnapIterator'
  path int: returned 'ZudUrivi\\SnapIterator'
  snap_name int: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  file_path negative int: returned 'ZudUrivi\\SnapIterator'
  path negative int: returned 'ZudUrivi\\SnapIterator'
  snap_name negative int: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  file_path PHP_INT_MAX: returned 'ZudUrivi\\SnapIterator'
  path PHP_INT_MAX: Exception(0): file_path length cannot be less than the path length!
  snap_name PHP_INT_MAX: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  file_path float: returned 'ZudUrivi\\SnapIterator'
  path float: returned 'ZudUrivi\\SnapIterator'
  snap_name float: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  file_path nested array: parse failure [TypeError: ZudUrivi\SnapIndex::listDir(): Argument #1 must be of type string, array given]
  path nested array: parse failure [TypeError: ZudUrivi\SnapIndex::listDir(): Argument #2 must be of type string, array given]
  snap_name nested array: parse failure [TypeError: ZudUrivi\SnapIndex::listDir(): Argument #3 must be of type string, array given]
  file_path object: parse failure [TypeError: ZudUrivi\SnapIndex::listDir(): Argument #1 must be of type string, stdClass given]
  path object: parse failure [TypeError: ZudUrivi\SnapIndex::listDir(): Argument #2 must be of type string, stdClass given]
  snap_name object: parse failure [TypeError: ZudUrivi\SnapIndex::listDir(): Argument #3 must be of type string, stdClass given]
  file_path string with NUL: Exception(0): Invalid file_path! The file_path must not contain NUL bytes
  path string with NUL: Exception(0): file_path length cannot be less than the path length!
  snap_name string with NUL: returned 'ZudUrivi\\SnapIterator'
  file_path string of 4097: Exception(0): Invalid file path length! Valid range: 1 - 4096
  path string of 4097: Exception(0): Invalid path length! Valid range: 1 - 4096
  snap_name string of 4097: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  file_path bool: returned 'ZudUrivi\\SnapIterator'
  path bool: returned 'ZudUrivi\\SnapIterator'
  snap_name bool: Exception(0): Invalid snap_name length! Valid range: 6 - 12
done
