--TEST--
SnapIndex::listSnaps lists an account's snapshots with their hashes, follows backups, imports and removals, and raises when the server cannot be asked
--EXTENSIONS--
zudurivi
posix
--FILE--
<?php
require __DIR__ . '/maint.inc';

function show(string $label, array $snaps): void
{
    echo "$label: ", $snaps === [] ? '(none)' : implode(' ', array_map(
        fn($s) => $s['name'] . '/' . substr($s['hash'], 0, 3) . '[' . implode(',', array_keys($s)) . ']',
        $snaps)), "\n";
}

$dest = ZudTest\temp_dir('dest');
$id = ZudTest\account_id();
$idx = dest_index($id, $dest);
show('new account', $idx->listSnaps());

$src = ZudTest\temp_dir('src');
make_tree($src, ['a.txt' => 'first', 'sub/b.txt' => 'second']);
// Made out of order: the list is in the index's order (byte order of names).
foreach (['snap.0002', 'snap.0010', 'snap.0001', 'SNAP01'] as $snap) {
    backup($idx, $src, 'acct', $snap);
}
show('after four backups', $idx->listSnaps());
show('another object, same account', dest_index($id, $dest, HASH_B)->listSnaps());
show('another account', dest_index(ZudTest\account_id(), $dest)->listSnaps());

$idx->removeSnap('/acct/snap.0010', 'snap.0010');
show('after removeSnap snap.0010', $idx->listSnaps());

// The recovery path: an account whose index lost everything finds the
// exports on the destination, imports them, and lists them with its hash.
$fresh = dest_index(ZudTest\account_id(), $dest, HASH_B);
foreach (files_below("$dest/acct/export") as $name) {
    $fresh->importSnap('/acct', $name);
}
show('imported from the exports', $fresh->listSnaps());
$target = ZudTest\temp_dir('restore');
restore($fresh, 'acct', 'snap.0002', $target);
echo 'restored snap.0002 equals the source: ', tree_state($target) == tree_state($src) ? 'yes' : 'no', "\n";

ZudTest\show_throw(fn() => $idx->listSnaps('extra'));
ZudTest\show_throw(fn() => (new ReflectionClass('ZudUrivi\SnapIndex'))->newInstanceWithoutConstructor()->listSnaps());

// The server goes away under a connected object: the listing raises instead
// of answering an empty array.  In a child, whose standard output also
// carries the protocol's own failure lines.
$child = <<<'PHP'
require getenv('ZUD_SOURCE_DIR') . '/tests/phpt/lib/faults.inc';
$server = new ZudTest\PrivateServer();
$server->use();
fwrite(STDERR, "server pid {$server->pid()}\n");
$idx = ZudTest\new_index();
fwrite(STDERR, 'before: ' . count($idx->listSnaps()) . " snapshots\n");
$server->stop();
try {
    $idx->listSnaps();
    fwrite(STDERR, "after: no exception\n");
} catch (Exception $e) {
    fwrite(STDERR, 'after: ' . get_class($e) . '(' . $e->getCode() . '): ' . $e->getMessage() . "\n");
}
PHP;
$proc = proc_open([PHP_BINARY, '-n', '-d', 'extension=posix', '-d', 'extension=' . ZudTest\build_dir() . '/ext/zudurivi.so',
                   '-r', $child],
                  [1 => ["pipe", "w"], 2 => ["pipe", "w"]], $pipes);
$out = stream_get_contents($pipes[1]);
$err = stream_get_contents($pipes[2]);
$rc = proc_close($proc);
// A child that died early leaves its server running: end it here.
if (preg_match('/^server pid (\d+)$/m', $err, $m)
    && str_contains((string)@file_get_contents("/proc/$m[1]/cmdline"), '/server/dozorurur')) {
    posix_kill((int)$m[1], SIGKILL);
}
echo preg_replace('/^server pid \d+\n/m', '', $err);
echo "child exit: $rc, protocol failure reported: ", str_contains($out, 'Protocol failure') ? 'yes' : 'no', "\n";
?>
--EXPECTF--
new account: (none)
after four backups: SNAP01/aaa[name,hash] snap.0001/aaa[name,hash] snap.0002/aaa[name,hash] snap.0010/aaa[name,hash]
another object, same account: SNAP01/aaa[name,hash] snap.0001/aaa[name,hash] snap.0002/aaa[name,hash] snap.0010/aaa[name,hash]
another account: (none)
after removeSnap snap.0010: SNAP01/aaa[name,hash] snap.0001/aaa[name,hash] snap.0002/aaa[name,hash]
imported from the exports: SNAP01/bbb[name,hash] snap.0001/bbb[name,hash] snap.0002/bbb[name,hash]
restored snap.0002 equals the source: yes
Exception(0): Failed on zend_parse_parameters. File: %s Function: zim_SnapIndex_listSnaps Line: %d [previous ArgumentCountError]
Exception(0): The SnapIndex object is not constructed
before: 0 snapshots
after: Exception(0): Unable to list snapshots: the connection to the ZudUrivi server failed
child exit: 0, protocol failure reported: yes
