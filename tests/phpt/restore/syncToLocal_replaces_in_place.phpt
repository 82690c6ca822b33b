--TEST--
SnapIndex::syncToLocal over an existing tree: a differing file is replaced only once its download is there (a failed one keeps the old file), and staging directories a killed restore left behind are removed when provably its own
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
$idx = ZudTest\restore_index($id, $store, ZudTest\fixture_plugin(),
                             ZudTest\fixture_auth($store, $rec, 'fail_download=broken'));

// The user's current files differ from the snapshot's.
$d = temp_dir('current');
ZudTest\make_files($d, ['docs/broken.txt' => 'current broken', 'docs/ok.txt' => 'current ok',
                        'top.txt' => 'current top']);

// A restore killed earlier left its staging directories (a pid that is gone,
// root's, mode 0700); look-alikes that are not provably ours stay.
$proc = proc_open(['true'], [], $pipes);
$dead = proc_get_status($proc)['pid'];
proc_close($proc);
$stale = [".zudurivi-staging-$dead-0", "docs/.zudurivi-staging-$dead-7"];
foreach ($stale as $s) {
    mkdir("$d/$s", 0700, true);
    chmod("$d/$s", 0700);
    file_put_contents("$d/$s/top.txt", 'partial');
}
$kept = [".zudurivi-staging-$dead-1" => 0755, ".zudurivi-staging-$dead-2" => 'nobody',
         '.zudurivi-staging-1-0' => 0700, ".zudurivi-staging-$dead-x" => 0700];
foreach ($kept as $name => $how) {
    mkdir("$d/$name");
    chmod("$d/$name", is_int($how) ? $how : 0700);
    if (!is_int($how)) chown("$d/$name", $how);
}
file_put_contents("$d/.zudurivi-staging-$dead-3", 'a file of that name');

ZudTest\restore($idx, [item(SNAP_PATH, $d)]);
show_tree($d);
?>
--EXPECTF--
Exception(100): Some files where failed to download
  .zudurivi-staging-1-0 d0700 root:root
  .zudurivi-staging-%d-1 d0755 root:root
  .zudurivi-staging-%d-2 d0700 nobody:root
  .zudurivi-staging-%d-3 f0644 root:root 19 'a file of that name'
  .zudurivi-staging-%d-x d0700 root:root
  docs d0755 root:root
  docs/broken.txt f0644 root:root 14 'current broken'
  docs/ok.txt f0644 root:root 3 'xxx'
  top.txt f0600 root:root 4 'xxxx'
