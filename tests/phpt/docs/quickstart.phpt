--TEST--
The README's Quick start runs as written (its five paths pointed at a scratch directory): backs up, lists, restores the tree without the excluded file
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/docs.inc';
use ZudTest\Docs;

$scratch = ZudTest\temp_dir('quick');
$source = "$scratch/home/a";
mkdir($source, 0755, true);
Docs\make_tree($source);
// The destination, workspace and restore directories do not exist yet: the
// block makes them.
$code = Docs\with_settings(Docs\php_block('README.md', '## Quick start'), [
    'source' => $source, 'dest' => "$scratch/srv/backup", 'work' => "$scratch/var/tmp/zudurivi",
    'restore' => "$scratch/restore/a", 'plugin' => Docs\local_plugin()]);
[$rc, $out] = Docs\run_php($code);
echo "exit $rc\n$out";

$want = Docs\tree($source);
unset($want['scratch.tmp']);
echo 'restored: ', Docs\compare($want, Docs\tree("$scratch/restore/a")), "\n";
echo 'destination holds the export: ', is_file("$scratch/srv/backup/accounts/a/export/snap.0001") ? 'yes' : 'no', "\n";
?>
--EXPECTF--
exit 0
snap.0001 %x
restored: same
destination holds the export: yes
