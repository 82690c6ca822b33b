--TEST--
SnapIndex::removeSnap and SnapIndex::importSnap refuse malformed arguments of every kind with their validation or parsing message
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/params.inc';
use ZudTest\Params as P;

$idx = ZudTest\new_index();
$messages = ['Invalid snap_name length! Valid range: 6 - 12', 'Invalid source path length! Valid range: 1 - 4096',
             'source_path length cannot be less than snap_name length!',
             'Invalid file path length! Valid range: 1 - 4096',
             "Invalid snap_name! The snap_name must not contain '/' or NUL bytes"];

$rows = [
    'valid (control)' => fn() => $idx->removeSnap('/dest/acct/SNAP01', 'SNAP01'),
    'source_path as long as snap_name' => fn() => $idx->removeSnap('SNAP01', 'SNAP01', false),
    'snap_name with a slash' => fn() => $idx->removeSnap('/dest/acct/SNAP01', 'SNAP/1'),
    'no arguments' => fn() => $idx->removeSnap(),
    'four arguments' => fn() => $idx->removeSnap('/dest/acct/SNAP01', 'SNAP01', true, 1),
];
foreach (P\wrong_values() as $what => $v) {
    $rows["source_path $what"] = fn() => $idx->removeSnap($v, 'SNAP01');
    $rows["snap_name $what"] = fn() => $idx->removeSnap('/dest/acct/SNAP01', $v);
    $rows["cleanup $what"] = fn() => $idx->removeSnap('/dest/acct/SNAP01', 'SNAP01', $v);
}
P\run_table('removeSnap', $rows, $messages);

$rows = [
    'valid (control)' => fn() => $idx->importSnap('/dest/acct', 'SNAP01'),
    'snap_name with a slash' => fn() => $idx->importSnap('/dest/acct', '../SNAP'),
    'one argument' => fn() => $idx->importSnap('/dest/acct'),
];
foreach (P\wrong_values() as $what => $v) {
    $rows["file_path $what"] = fn() => $idx->importSnap($v, 'SNAP01');
    $rows["snap_name $what"] = fn() => $idx->importSnap('/dest/acct', $v);
}
P\run_table('importSnap', $rows, $messages);
echo "done\n";
?>
--EXPECT--
removeSnap:
  valid (control): accepted (then Exception)
  source_path as long as snap_name: accepted (then Exception)
  snap_name with a slash: Exception(0): Invalid snap_name! The snap_name must not contain '/' or NUL bytes
  no arguments: parse failure [ArgumentCountError: ZudUrivi\SnapIndex::removeSnap() expects at least 2 arguments, 0 given]
  four arguments: parse failure [ArgumentCountError: ZudUrivi\SnapIndex::removeSnap() expects at most 3 arguments, 4 given]
  source_path null: Exception(0): Invalid source path length! Valid range: 1 - 4096 [coerced]
  snap_name null: Exception(0): Invalid snap_name length! Valid range: 6 - 12 [coerced]
  cleanup null: accepted (then Exception) [coerced]
  source_path int: Exception(0): source_path length cannot be less than snap_name length!
  snap_name int: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  cleanup int: accepted (then Exception)
  source_path negative int: Exception(0): source_path length cannot be less than snap_name length!
  snap_name negative int: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  cleanup negative int: accepted (then Exception)
  source_path PHP_INT_MAX: accepted (then Exception)
  snap_name PHP_INT_MAX: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  cleanup PHP_INT_MAX: accepted (then Exception)
  source_path float: Exception(0): source_path length cannot be less than snap_name length!
  snap_name float: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  cleanup float: accepted (then Exception)
  source_path nested array: parse failure [TypeError: ZudUrivi\SnapIndex::removeSnap(): Argument #1 must be of type string, array given]
  snap_name nested array: parse failure [TypeError: ZudUrivi\SnapIndex::removeSnap(): Argument #2 must be of type string, array given]
  cleanup nested array: parse failure [TypeError: ZudUrivi\SnapIndex::removeSnap(): Argument #3 must be of type bool, array given]
  source_path object: parse failure [TypeError: ZudUrivi\SnapIndex::removeSnap(): Argument #1 must be of type string, stdClass given]
  snap_name object: parse failure [TypeError: ZudUrivi\SnapIndex::removeSnap(): Argument #2 must be of type string, stdClass given]
  cleanup object: parse failure [TypeError: ZudUrivi\SnapIndex::removeSnap(): Argument #3 must be of type bool, stdClass given]
  source_path string with NUL: Exception(0): Invalid source_path! The source_path must not contain NUL bytes
  snap_name string with NUL: Exception(0): Invalid snap_name! The snap_name must not contain '/' or NUL bytes
  cleanup string with NUL: accepted (then Exception)
  source_path string of 4097: Exception(0): Invalid source path length! Valid range: 1 - 4096
  snap_name string of 4097: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  cleanup string of 4097: accepted (then Exception)
  source_path bool: Exception(0): source_path length cannot be less than snap_name length!
  snap_name bool: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  cleanup bool: accepted (then Exception)
importSnap:
  valid (control): accepted (then Exception)
  snap_name with a slash: Exception(0): Invalid snap_name! The snap_name must not contain '/' or NUL bytes
  one argument: parse failure [ArgumentCountError: ZudUrivi\SnapIndex::importSnap() expects exactly 2 arguments, 1 given]
  file_path null: Exception(0): Invalid file path length! Valid range: 1 - 4096 [coerced]
  snap_name null: Exception(0): Invalid snap_name length! Valid range: 6 - 12 [coerced]
  file_path int: accepted (then Exception)
  snap_name int: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  file_path negative int: accepted (then Exception)
  snap_name negative int: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  file_path PHP_INT_MAX: accepted (then Exception)
  snap_name PHP_INT_MAX: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  file_path float: accepted (then Exception)
  snap_name float: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  file_path nested array: parse failure [TypeError: ZudUrivi\SnapIndex::importSnap(): Argument #1 must be of type string, array given]
  snap_name nested array: parse failure [TypeError: ZudUrivi\SnapIndex::importSnap(): Argument #2 must be of type string, array given]
  file_path object: parse failure [TypeError: ZudUrivi\SnapIndex::importSnap(): Argument #1 must be of type string, stdClass given]
  snap_name object: parse failure [TypeError: ZudUrivi\SnapIndex::importSnap(): Argument #2 must be of type string, stdClass given]
  file_path string with NUL: Exception(0): Invalid file_path! The file_path must not contain NUL bytes
  snap_name string with NUL: Exception(0): Invalid snap_name! The snap_name must not contain '/' or NUL bytes
  file_path string of 4097: Exception(0): Invalid file path length! Valid range: 1 - 4096
  snap_name string of 4097: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  file_path bool: accepted (then Exception)
  snap_name bool: Exception(0): Invalid snap_name length! Valid range: 6 - 12
done
