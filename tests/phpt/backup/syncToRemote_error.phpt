--TEST--
SnapIndex::syncToRemote refuses bad arguments before anything is locked or written
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/backup.inc';

$src = ZudTest\temp_dir('src');
ZudTest\make_files($src, ['a.txt' => 'a']);
$dest = ZudTest\temp_dir('dest');
$rec = ZudTest\temp_dir('rec') . '/calls';
$id = ZudTest\account_id();
$idx = ZudTest\backup_index($id, ZudTest\fixture_plugin(), ZudTest\fixture_auth($dest, $rec));
$snap = '/acct/SNAP01';
$ok = ZudTest\element($src, $snap);

$cases = [
    'name of 5 bytes' => [[$ok], '/acct/SNAP0', 'SNAP0'],
    'name of 13 bytes' => [[$ok], '/acct/SNAP012345678', 'SNAP012345678'],
    'empty path' => [[$ok], '', 'SNAP01'],
    'path of 4097 bytes' => [[$ok], str_repeat('p', 4091) . 'SNAP01', 'SNAP01'],
    'path as long as the name' => [[$ok], 'SNAP01', 'SNAP01'],
    'element not an array' => [['x'], $snap, 'SNAP01'],
    'no exclude' => [[['source' => $src, 'destination' => $snap, 'include' => []]], $snap, 'SNAP01'],
    'no include' => [[['source' => $src, 'destination' => $snap, 'exclude' => []]], $snap, 'SNAP01'],
    'empty source' => [[ZudTest\element('', $snap)], $snap, 'SNAP01'],
    'pattern not a string' => [[ZudTest\element($src, $snap, ['exclude' => [1]])], $snap, 'SNAP01'],
    'snap_item a string' => [[ZudTest\element($src, $snap, ['snap_item' => 'x'])], $snap, 'SNAP01'],
    'links not an array' => [[ZudTest\element($src, $snap, ['links' => null])], $snap, 'SNAP01'],
    'link size a string' => [[ZudTest\element($src, $snap, ['links' => [['path' => 'a', 'size' => '1', 'mtime' => 1]]])], $snap, 'SNAP01'],
    'link without path' => [[ZudTest\element($src, $snap, ['links' => [['size' => 1, 'mtime' => 1]]])], $snap, 'SNAP01'],
    'link permissions a string' => [[ZudTest\element($src, $snap, ['links' => [['path' => 'a', 'size' => 1, 'mtime' => 1, 'permissions' => '0644']]])], $snap, 'SNAP01'],
    'link entry not an array' => [[ZudTest\element($src, $snap, ['links' => ['a']])], $snap, 'SNAP01'],
    // Names and destinations the path layout cannot serve.
    'name with a slash' => [[$ok], '/acct/SNAP/1', 'SNAP/1'],
    'name with a NUL byte' => [[$ok], "/acct/SNAP\x0001", "SNAP\x0001"],
    'destination outside' => [[ZudTest\element($src, '/other/SNAP01')], $snap, 'SNAP01'],
    'destination beside' => [[ZudTest\element($src, "{$snap}x/home")], $snap, 'SNAP01'],
    'destination shorter' => [[ZudTest\element($src, '/acct')], $snap, 'SNAP01'],
];
foreach ($cases as $name => [$params, $path, $snap_name]) {
    echo "$name: ";
    ZudTest\show_throw(fn() => $idx->syncToRemote($params, $path, $snap_name));
}
// Nothing was loaded, locked or written.
var_dump(file_exists($rec), ZudTest\files_below($dest));

// Valid forms: a destination with a trailing "/" below the snapshot path,
// a snapshot path with a trailing "/", a null snap_item, an empty list.
echo "valid: ";
ZudTest\show_throw(fn() => $idx->syncToRemote(
    [ZudTest\element($src, "$snap/home/", ['snap_item' => null, 'links' => []])], "$snap/", 'SNAP01'));

// Without a snapshot hash the plug-in is loaded and released, nothing else.
$rec2 = ZudTest\temp_dir('rec') . '/calls';
$dest2 = ZudTest\temp_dir('dest');
$nohash = ZudTest\backup_index($id, ZudTest\fixture_plugin(), ZudTest\fixture_auth($dest2, $rec2),
                               hash: '');
echo "empty hash: ";
ZudTest\show_throw(fn() => $nohash->syncToRemote([$ok], $snap, 'SNAP02'));
echo implode("\n", array_map(fn($l) => explode(' ', $l)[0], file($rec2, FILE_IGNORE_NEW_LINES))), "\n";
var_dump(ZudTest\files_below($dest2), ZudTest\snap_entries($id, 'SNAP02'));
?>
--EXPECT--
name of 5 bytes: Exception(0): Invalid snap_name length! Valid range: 6 - 12
name of 13 bytes: Exception(0): Invalid snap_name length! Valid range: 6 - 12
empty path: Exception(0): Invalid path length! Valid range: 1 - 4096
path of 4097 bytes: Exception(0): Invalid path length! Valid range: 1 - 4096
path as long as the name: Exception(0): Invalid parameters! path_len (6) <= snap_name_len (6)
element not an array: Exception(0): Invalid sync_params!
no exclude: Exception(0): Invalid sync_params!
no include: Exception(0): Invalid sync_params!
empty source: Exception(0): Invalid sync_params!
pattern not a string: Exception(0): Invalid sync_params!
snap_item a string: Exception(0): Invalid sync_params!
links not an array: Exception(0): Invalid sync_params!
link size a string: Exception(0): Invalid sync_params!
link without path: Exception(0): Invalid sync_params!
link permissions a string: Exception(0): Invalid sync_params!
link entry not an array: Exception(0): Invalid sync_params!
name with a slash: Exception(0): Invalid snap_name! The snap_name must not contain '/' or NUL bytes
name with a NUL byte: Exception(0): Invalid snap_name! The snap_name must not contain '/' or NUL bytes
destination outside: Exception(0): Invalid destination '/other/SNAP01'! It must be inside the snapshot path '/acct/SNAP01'
destination beside: Exception(0): Invalid destination '/acct/SNAP01x/home'! It must be inside the snapshot path '/acct/SNAP01'
destination shorter: Exception(0): Invalid destination '/acct'! It must be inside the snapshot path '/acct/SNAP01'
bool(false)
array(0) {
}
valid: no exception
empty hash: Exception(0): syncToRemote function should receive a valid hash value
init_v2
dtor
array(0) {
}
array(0) {
}
