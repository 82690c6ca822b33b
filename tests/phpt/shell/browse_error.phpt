--TEST--
SnapIndex::getFileStat and SnapIndex::listDir check the snapshot name and both paths, in order
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/common.inc';

$idx = ZudTest\new_index();
$long = '/' . str_repeat('p', 4096);
$cases = [
    'snap_name of 5' => ['/a/b', '/a', 'SNAP0'],
    'snap_name of 13' => ['/a/b', '/a', 'SNAP012345678'],
    'snap_name of 5 and empty file_path (name first)' => ['', '/a', 'SNAP0'],
    'empty file_path' => ['', '/a', 'SNAP01'],
    'file_path of 4097' => [$long, '/a', 'SNAP01'],
    'empty path' => ['/a/b', '', 'SNAP01'],
    'path of 4097' => [substr($long, 1), $long, 'SNAP01'],
    'file_path shorter than path' => ['/a', '/a/b', 'SNAP01'],
];
foreach (['getFileStat', 'listDir'] as $method) {
    echo "$method:\n";
    foreach ($cases as $what => $args) {
        echo "  $what: ";
        ZudTest\show_throw(fn() => $idx->$method(...$args));
    }
}
echo 'name of 6 and of 12 accepted: ';
var_dump($idx->getFileStat('/a/b', '/a', 'SNAP01'), $idx->listDir('/a', '/a', 'SNAP01234567')->hasNext());
?>
--EXPECT--
getFileStat:
  snap_name of 5: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  snap_name of 13: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  snap_name of 5 and empty file_path (name first): Exception(0): Invalid snap_name length! Valid range: 6 - 12
  empty file_path: Exception(0): Invalid file path length! Valid range: 1 - 4096
  file_path of 4097: Exception(0): Invalid file path length! Valid range: 1 - 4096
  empty path: Exception(0): Invalid path length! Valid range: 1 - 4096
  path of 4097: Exception(0): Invalid path length! Valid range: 1 - 4096
  file_path shorter than path: Exception(0): file_path length cannot be less than the path length!
listDir:
  snap_name of 5: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  snap_name of 13: Exception(0): Invalid snap_name length! Valid range: 6 - 12
  snap_name of 5 and empty file_path (name first): Exception(0): Invalid snap_name length! Valid range: 6 - 12
  empty file_path: Exception(0): Invalid file path length! Valid range: 1 - 4096
  file_path of 4097: Exception(0): Invalid file path length! Valid range: 1 - 4096
  empty path: Exception(0): Invalid path length! Valid range: 1 - 4096
  path of 4097: Exception(0): Invalid path length! Valid range: 1 - 4096
  file_path shorter than path: Exception(0): file_path length cannot be less than the path length!
name of 6 and of 12 accepted: NULL
bool(false)
