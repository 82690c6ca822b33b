--TEST--
SnapIndex::syncToRemote records "links" by reference to stored records, with their defaults
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/backup.inc';

$src = ZudTest\temp_dir('src');
$dest = ZudTest\temp_dir('dest');
$rec = ZudTest\temp_dir('rec') . '/calls';
$log = ZudTest\temp_dir('log') . '/backup.log';
ZudTest\make_files($src, ['big.bin' => str_repeat('b', 100), 'doc.txt' => 'doc']);
ZudTest\touch_at("$src/big.bin", 1700000001);
ZudTest\touch_at("$src/doc.txt", 1700000002);

$id = ZudTest\account_id();
$auth = ZudTest\fixture_auth($dest, $rec);
// SNAP01 stores big.bin and doc.txt; a record above 4 GiB comes from elsewhere.
ZudTest\backup_index($id, ZudTest\fixture_plugin(), $auth)
    ->syncToRemote([ZudTest\element($src, '/acct/SNAP01')], '/acct/SNAP01', 'SNAP01');
$huge = '0000000000000000000b0001';
ZudTest\fill_index($id, [['full', $huge, 'huge.bin', 5368709120, 1700000003, 2, 1]]);
$stored = ZudTest\snap_entries($id, 'SNAP01');
unlink($rec);
ZudTest\make_files($src, ['other.txt' => 'o']);

class Item { public array $sizes = [];
             function setSize(int $size) { $this->sizes[] = $size; } }
$item = new Item();
$links = [
    ['path' => 'big.bin', 'size' => 100, 'mtime' => 1700000001],
    ['path' => '/doc.txt', 'size' => 3, 'mtime' => 1700000002, 'permissions' => 0100640,
     'owner' => 'nobody', 'group' => 'nogroup'],
    ['path' => 'missing.txt', 'size' => 1, 'mtime' => 1700000004],
    ['path' => 'huge.bin', 'size' => 5368709120, 'mtime' => 1700000003, 'owner' => 'no-such-user'],
];
$idx = ZudTest\backup_index($id, ZudTest\fixture_plugin(), $auth, $log);
ZudTest\show_throw(fn() => $idx->syncToRemote(
    [ZudTest\element($src, '/acct/SNAP02', ['links' => $links, 'snap_item' => $item])],
    '/acct/SNAP02', 'SNAP02'));

// Links count toward the element's size; the linked files are left out of
// the scan (only other.txt and the root directory remain).
echo "setSize: ", implode(',', $item->sizes), "\n";
echo "uploads: ", implode(' ', array_map('basename', ZudTest\content_uploads($rec))), "\n";
foreach (ZudTest\snap_entries($id, 'SNAP02') as $path => $e) {
    printf("  '%s' %s %d %s:%s%s\n", $path, $e['mode'], $e['size'], $e['user'], $e['group'],
           isset($stored[$path]) && $stored[$path]['id'] === $e['id'] ? ' (stored record)' :
           ($e['id'] === $huge ? ' (huge record)' : ''));
}
$records = ZudTest\full_records($id);
echo "big.bin references: ", $records[$stored['big.bin']['id']]['references'], "\n";
echo implode("\n", preg_grep('/link doesn/', file($log, FILE_IGNORE_NEW_LINES))), "\n";
?>
--EXPECTF--
Exception(101): Some files where failed to upload
setSize: 5368709224
uploads: other.txt
  '/' 40755 1 root:root
  'big.bin' 100600 100 root:root (stored record)
  'doc.txt' 100640 3 nobody:nogroup (stored record)
  'huge.bin' 100600 5368709120 root:root (huge record)
  'other.txt' 100644 1 root:root
big.bin references: 2
[%s] [PID %d] [ERROR] The '%s/missing.txt' link doesn't exist in the database
