--TEST--
Each failing operation of one SnapIndex reports its own first error, not one an earlier call left behind
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/restore.inc';
use function ZudTest\{temp_dir, make_files, item};
use const ZudTest\SNAP_PATH;

$src = temp_dir('src');
$store = temp_dir('store');
make_files($src, ['docs/a.txt' => 'alpha']);
$id = ZudTest\backed_up($src, $store);
$idx = ZudTest\restore_index($id, $store);

foreach (['missing-one', 'missing-two'] as $name) {
    try {
        $idx->syncToLocal([item(SNAP_PATH . "/$name", temp_dir('dst'))], SNAP_PATH, ZudTest\SNAP);
        echo "no exception\n";
    } catch (Exception $e) {
        echo $e->getMessage(), "\n";
    }
}
?>
--EXPECT--
File doesn't exist in backup missing-one
File doesn't exist in backup missing-two
