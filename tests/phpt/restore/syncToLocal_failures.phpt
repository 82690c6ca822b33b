--TEST--
SnapIndex::syncToLocal failures: a failing download gives code 100 while the rest restores; a failing item stops the next
--EXTENSIONS--
zudurivi
posix
--SKIPIF--
<?php if (posix_geteuid() !== 0) die('skip restores set owners: run as root'); ?>
--FILE--
<?php
require __DIR__ . '/../lib/restore.inc';
use function ZudTest\{temp_dir, show_tree, item};
use const ZudTest\{SNAP, SNAP_PATH};

$store = temp_dir('store');
$rec = temp_dir('rec') . '/calls';
$id = ZudTest\account_id();
ZudTest\fill_snapshot($id, $store, [
    'docs' => [040755, 4096, 1600000000],
    'docs/broken.txt' => [0100644, 2, 1600000000],
    'docs/ok.txt' => [0100644, 3, 1600000000],
    'top.txt' => [0100600, 4, 1600000000],
]);
// A fresh object for each failing call: the message of a failure stays in
// the process's error slot until the next SnapIndex is constructed.
$index = fn() => ZudTest\restore_index($id, $store, ZudTest\fixture_plugin(),
                                       ZudTest\fixture_auth($store, $rec, 'fail_download=broken'));
$idx = $index();

echo "one download fails: ";
$d = temp_dir('partial');
try {
    $idx->syncToLocal([item(SNAP_PATH, $d)], SNAP_PATH, SNAP);
} catch (Exception $e) {
    echo get_class($e), '(', $e->getCode(), '): ', $e->getMessage(), "\n";
    var_dump($e->getCode() === ZudUrivi\SnapIndex::SNAP_INDEX_FAILED_DOWNLOAD);
}
show_tree($d);

echo "the first item fails: ";
$first = temp_dir('first');
$second = temp_dir('second');
ZudTest\restore($index(), [item(SNAP_PATH . '/docs/missing', $first), item(SNAP_PATH, $second)]);
var_dump(scandir($first) === ['.', '..'], scandir($second) === ['.', '..']);

echo "a directory item into a missing directory: ";
ZudTest\restore($index(), [item(SNAP_PATH . '/docs', "$first/nope")]);
echo "a single file into a missing 'dir/': ";
ZudTest\restore($index(), [item(SNAP_PATH . '/top.txt', "$first/nope/")]);
?>
--EXPECTF--
one download fails: Exception(100): Some files where failed to download
bool(true)
  docs d0755 root:root
  docs/ok.txt f0644 root:root 3 'xxx'
  top.txt f0600 root:root 4 'xxxx'
the first item fails: Exception(0): File doesn't exist in backup docs/missing
bool(true)
bool(true)
a directory item into a missing directory: Exception(0): Failed to open file %s/nope error: No such file or directory
a single file into a missing 'dir/': Exception(0): Can't open destination path %s/nope/ error: No such file or directory
