--TEST--
SnapIndex::syncToRemote with "links" whose sizes add up beyond 64 bits wraps the element's size instead of overflowing
--EXTENSIONS--
zudurivi
--FILE--
<?php
// The sum used to be a signed addition that overflows (undefined behaviour,
// fatal under tests/phpt/run_asan.sh).  Two stored records of 2^63 - 1 bytes
// linked into one element: 2 * (2^63 - 1) wraps to -2.
require __DIR__ . '/../lib/backup.inc';

$src = ZudTest\temp_dir('src');
$dest = ZudTest\temp_dir('dest');
$rec = ZudTest\temp_dir('rec') . '/calls';
$id = ZudTest\account_id();
$max = PHP_INT_MAX;
ZudTest\fill_index($id, [['full', '0000000000000000000b0001', 'd/a.bin', $max, 1700000003, 2, 1],
                         ['full', '0000000000000000000b0002', 'd/b.bin', $max, 1700000003, 2, 1]]);
class Item { public array $sizes = [];
             function setSize(int $size) { $this->sizes[] = $size; } }
$item = new Item();
$links = [['path' => 'd/a.bin', 'size' => $max, 'mtime' => 1700000003],
          ['path' => 'd/b.bin', 'size' => $max, 'mtime' => 1700000003]];
$idx = ZudTest\backup_index($id, ZudTest\fixture_plugin(), ZudTest\fixture_auth($dest, $rec));
ZudTest\show_throw(fn() => $idx->syncToRemote(
    [ZudTest\element($src, '/acct/SNAP02', ['links' => $links, 'snap_item' => $item])],
    '/acct/SNAP02', 'SNAP02'));
echo 'setSize: ', implode(',', $item->sizes), "\n";
foreach (ZudTest\snap_entries($id, 'SNAP02') as $path => $e) {
    printf("  '%s' %s %d\n", $path, $e['mode'], $e['size']);
}
?>
--EXPECT--
no exception
setSize: -2
  '/' 40755 0
  'd/a.bin' 100600 9223372036854775807
  'd/b.bin' 100600 9223372036854775807
