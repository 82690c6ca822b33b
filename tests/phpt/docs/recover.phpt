--TEST--
docs/operations.md's recover.php: after the server loses its data directory, importing every export on the destination brings back the snapshots, the newest restores equal to its tree, and the index checks clean
--EXTENSIONS--
zudurivi
posix
--FILE--
<?php
require __DIR__ . '/docs.inc';
require __DIR__ . '/../lib/faults.inc';
use ZudTest\Docs;

$server = new ZudTest\PrivateServer();
$server->use();
$scratch = ZudTest\temp_dir('recover');
$source = "$scratch/home";
mkdir($source, 0755, true);
Docs\make_tree($source);
$common = ['account' => ZudTest\account_id(), 'hash' => 'recovery-test-hash-24chr', 'dest' => "$scratch/dest",
           'folder' => '/accounts/r', 'work' => "$scratch/ws", 'plugin' => Docs\local_plugin()];
$nightly = Docs\with_settings(Docs\php_block('docs/operations.md', '<!-- recipe: nightly.php -->'),
                              $common + ['source' => $source, 'log' => "$scratch/nightly.log", 'keep' => 7]);
$recover = Docs\with_settings(Docs\php_block('docs/operations.md', '<!-- recipe: recover.php -->'),
                              $common + ['restore' => "$scratch/recovered"]);

foreach (['snap.261201', 'snap.261202'] as $i => $name) {
    file_put_contents("$source/docs/a.txt", "version $i\n");
    [$rc, $out] = Docs\run_php($nightly, [$name]);
    echo "$name: exit $rc\n";
}
$want = Docs\tree($source);
unset($want['scratch.tmp']);

// The data directory is lost; the server starts on an empty one.
$server->stop();
exec('rm -rf ' . escapeshellarg($server->data_dir()) . '/*');
$server->start();
[$rc, $out] = Docs\run_php($recover);
echo "recover: exit $rc\n$out";
echo 'recovered tree: ', Docs\compare($want, Docs\tree("$scratch/recovered")), "\n";
echo 'index check: ', $server->check(), "\n";
?>
--EXPECTF--
snap.261201: exit 0
snap.261202: exit 0
recover: exit 0
imported snap.261201
imported snap.261202
the index holds: snap.261201 snap.261202
restored snap.261202 into %s/recovered
recovered tree: same
index check: clean
