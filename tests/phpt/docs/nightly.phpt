--TEST--
docs/operations.md's nightly.php: each run backs up a new snapshot, keeps the newest $keep of its own and removes the rest with their contents; other snapshots stay
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/docs.inc';
use ZudTest\Docs;

$scratch = ZudTest\temp_dir('nightly');
$source = "$scratch/home";
mkdir($source, 0755, true);
Docs\make_tree($source);
$account = ZudTest\account_id();
$settings = ['account' => $account, 'hash' => 'nightly-test-hash-24chrs', 'source' => $source,
             'dest' => "$scratch/dest", 'folder' => '/accounts/n', 'work' => "$scratch/ws",
             'log' => "$scratch/log/nightly.log", 'plugin' => Docs\local_plugin(), 'keep' => 2];
$code = Docs\with_settings(Docs\php_block('docs/operations.md', '<!-- recipe: nightly.php -->'), $settings);

// Four nights; the file changes every night, so every snapshot has a
// content of its own for it.
foreach (['snap.261201', 'snap.261202', 'snap.manual', 'snap.261203', 'snap.261204'] as $night => $name) {
    file_put_contents("$source/docs/a.txt", "night $night\n");
    [$rc, $out] = Docs\run_php($code, [$name]);
    echo "$name: exit $rc, ", str_replace("\n", '; ', trim($out)), "\n";
}
// Run without a name: today's snapshot (shown as TODAY).
[$rc, $out] = Docs\run_php($code);
$today = preg_match('/backed up (snap\.\d{6});/', $out, $m) ? $m[1] : 'none';
echo "default name: exit $rc, ", str_replace([$today, "\n"], ['TODAY', '; '], trim($out)), "\n";

$index = new ZudUrivi\SnapIndex($account, 2, 10, new ZudTest\Destination("$scratch/dest"), Docs\local_plugin(),
                                "$scratch/ws", 'nightly-test-hash-24chrs');
$names = array_column($index->listSnaps(), 'name');
echo 'index: ', str_replace($today, 'TODAY', implode(' ', $names)), "\n";
$exports = array_values(array_diff(scandir("$scratch/dest/accounts/n/export"), ['.', '..']));
echo 'exports: ', str_replace($today, 'TODAY', implode(' ', $exports)), "\n";
// The nights whose a.txt is still stored: only those of kept snapshots.
$nights = [];
foreach (glob("$scratch/dest/accounts/n/files/*") as $f) {
    if (preg_match('/^night (\d)$/', trim(file_get_contents($f)), $m)) $nights[] = $m[1];
}
sort($nights);
echo 'a.txt contents stored: nights ', implode(' ', $nights), "\n";
echo 'log written: ', filesize("$scratch/log/nightly.log") > 0 ? 'yes' : 'no', "\n";
?>
--EXPECT--
snap.261201: exit 0, backed up snap.261201; kept snap.261201
snap.261202: exit 0, backed up snap.261202; kept snap.261201 snap.261202
snap.manual: exit 0, backed up snap.manual; kept snap.261201 snap.261202
snap.261203: exit 0, removed snap.261201; backed up snap.261203; kept snap.261202 snap.261203
snap.261204: exit 0, removed snap.261202; backed up snap.261204; kept snap.261203 snap.261204
default name: exit 0, removed snap.261203; backed up TODAY; kept snap.261204 TODAY
index: snap.261204 TODAY snap.manual
exports: snap.261204 TODAY snap.manual
a.txt contents stored: nights 2 4
log written: yes
