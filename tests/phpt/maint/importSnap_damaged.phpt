--TEST--
SnapIndex::importSnap refuses short, truncated and unsafe export files, keeping the old snapshot whole, and reports fetch failures
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/maint.inc';

$dest = ZudTest\temp_dir('dest');
$id = ZudTest\account_id();
$src = ZudTest\temp_dir('src');
make_tree($src, ['a.txt' => 'alpha', 'b.txt' => 'bravo', 'c.txt' => 'charlie']);
backup(dest_index($id, $dest), $src, 'acct', 'SNAP01');
$export = file_get_contents("$dest/acct/export/SNAP01");
$before = snap_dump($id, 'SNAP01');
$records = full_dump($id);

// Objects with another hash than the stored one, so nothing is skipped.
$idx = dest_index($id, $dest, HASH_B);
$log = ZudTest\temp_dir('log') . '/import.log';
$idx->setLogger($log, ZudUrivi\SnapIndex::SNAP_INDEX_LOG_ERROR);
$put = fn(string $bytes) => file_put_contents("$dest/acct/export/SNAP01", $bytes);
$paths = fn() => array_map(fn($l) => explode(' ', $l)[1], snap_dump($id, 'SNAP01'));

echo '111 bytes: ';
$put(str_repeat("\0", 111));
ZudTest\show_throw(fn() => $idx->importSnap('/acct', 'SNAP01'));
echo '  table kept: ', var_export(snap_dump($id, 'SNAP01') === $before, true), "\n";

echo 'cut inside the second entry: ';
$first = 112;
for ($i = 0; $i < 4; $i++) {
    $first += 8 + unpack('P', substr($export, $first, 8))[1];
}
$put(substr($export, 0, $first + 50));
ZudTest\show_throw(fn() => $idx->importSnap('/acct', 'SNAP01'));
// The entries read before the cut went into a table beside the old one,
// which is dropped with the references they had taken.
echo '  old table kept: ', var_export(snap_dump($id, 'SNAP01') === $before, true), "\n";
echo '  references unchanged: ', var_export(full_dump($id) === $records, true), "\n";
echo '  log: ', preg_replace('/^\[[^]]*\] \[PID \d+\] /m', '', file_get_contents($log));
echo '  hash not updated, so the next import runs: ';
$put($export);
var_dump($idx->importSnap('/acct', 'SNAP01'));
echo '  table complete: ', var_export(snap_dump($id, 'SNAP01') === $before, true), "\n";

echo "end marker only:\n";
$idx = dest_index($id, $dest, HASH_A);
$put(export_end());
var_dump($idx->importSnap('/acct', 'SNAP01'));
echo '  entries: ', json_encode(snap_dump($id, 'SNAP01')), "\n";

echo "entry paths from the file:\n";
function entry(string $path): string
{
    static $n = 0;
    return export_entry($path, 0100644, 3, 1700000000, sprintf('%024x', 0xabc000 + ++$n));
}
// A snapshot that every refused file below must leave as it is.
$put(entry('kept.txt') . export_end());
dest_index($id, $dest, '')->importSnap('/acct', 'SNAP01');
foreach (['../evil', 'docs/../../evil', './x', 'docs/.', 'docs/..', '/etc/passwd', '..'] as $bad) {
    $put(entry('good.txt') . entry($bad) . entry('after.txt') . export_end());
    echo "  $bad: ";
    ZudTest\show_throw(fn() => dest_index($id, $dest, HASH_B)->importSnap('/acct', 'SNAP01'));
    echo '    recorded: ', json_encode($paths()), "\n";
}
$put(export_entry('/', 040755, 4096, 1700000000) . entry('a//b.txt') . entry('dir/')
     . entry('.hidden') . entry('x..y') . export_end());
echo '  accepted forms: ';
ZudTest\show_throw(fn() => dest_index($id, $dest, HASH_B)->importSnap('/acct', 'SNAP01'));
echo '    recorded: ', json_encode($paths()), "\n";

echo 'no export file: ';
file_put_contents($log, '');
$idx = dest_index($id, $dest, HASH_B);
$idx->setLogger($log, ZudUrivi\SnapIndex::SNAP_INDEX_LOG_ERROR);
ZudTest\show_throw(fn() => $idx->importSnap('/acct', 'NOSUCH'));
echo '  log: ', preg_replace('/^\[[^]]*\] \[PID \d+\] /m', '', file_get_contents($log));

echo 'plug-in not loaded: ';
try {
    dest_index($id, $dest, HASH_A, '/nonexistent/plugin.so')->importSnap('/acct', 'SNAP01');
} catch (Exception $e) {
    echo $e->getMessage(), ' [previous: ', $e->getPrevious()?->getMessage(), "]\n";
}

echo "arguments:\n";
foreach ([['/acct', 'SNAP0'], ['/acct', 'SNAP000000001'], ['', 'SNAP01'],
          [str_repeat('a', 4097), 'SNAP01'], ['/acct', '../SNAP'], ['/acct', "SNAP\0\0"]] as [$p, $n]) {
    echo '  ';
    ZudTest\show_throw(fn() => $idx->importSnap($p, $n));
}
echo '  ';
ZudTest\show_throw(fn() => $idx->importSnap('/acct'));
?>
--EXPECTF--
111 bytes: Exception(0): Import file '%s/dozorurur/import/%s_SNAP01' is damaged
  table kept: true
cut inside the second entry: Protocol failure - expecting length of 112 got 50 at ki_snap_meta_entry_unserializeException(0): Unable to import snap meta data /acct/export/SNAP01
  old table kept: true
  references unchanged: true
  log: [ERROR] 		Import 'SNAP01' encounter an internal error
  hash not updated, so the next import runs: NULL
  table complete: true
end marker only:
NULL
  entries: []
entry paths from the file:
  ../evil: Exception(0): Unable to import snap meta data /acct/export/SNAP01
    recorded: ["kept.txt"]
  docs/../../evil: Exception(0): Unable to import snap meta data /acct/export/SNAP01
    recorded: ["kept.txt"]
  ./x: Exception(0): Unable to import snap meta data /acct/export/SNAP01
    recorded: ["kept.txt"]
  docs/.: Exception(0): Unable to import snap meta data /acct/export/SNAP01
    recorded: ["kept.txt"]
  docs/..: Exception(0): Unable to import snap meta data /acct/export/SNAP01
    recorded: ["kept.txt"]
  /etc/passwd: Exception(0): Unable to import snap meta data /acct/export/SNAP01
    recorded: ["kept.txt"]
  ..: Exception(0): Unable to import snap meta data /acct/export/SNAP01
    recorded: ["kept.txt"]
  accepted forms: no exception
    recorded: ["\/","a\/\/b.txt","dir\/",".hidden","x..y"]
no export file: Exception(0): Unable to download snap meta data /acct/export/NOSUCH
  log: [ERROR] Unable to download the file: /acct/export/NOSUCH, error (1000): %s
plug-in not loaded: Unable to download snap meta data /acct/export/SNAP01 [previous: Unable to open destination executable]
arguments:
  Exception(0): Invalid snap_name length! Valid range: 6 - 12
  Exception(0): Invalid snap_name length! Valid range: 6 - 12
  Exception(0): Invalid file path length! Valid range: 1 - 4096
  Exception(0): Invalid file path length! Valid range: 1 - 4096
  Exception(0): Invalid snap_name! The snap_name must not contain '/' or NUL bytes
  Exception(0): Invalid snap_name! The snap_name must not contain '/' or NUL bytes
  Exception(0): Failed on zend_parse_parameters. File: %smethod_maintenance.cc Function: zim_SnapIndex_importSnap Line: %d [previous ArgumentCountError]
