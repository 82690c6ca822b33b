--TEST--
One SnapIndex across a restarted, a stopped and a forked-from index connection: read methods raise a failed exchange, the next call reconnects, a stopped server ends the wait, a forked child gets its own connection; listDir never lists the directory itself
--EXTENSIONS--
zudurivi
posix
pcntl
--FILE--
<?php
require __DIR__ . '/../lib/faults.inc';
use ZudTest as T;

$server = new T\PrivateServer();
$server->use();
$id = T\account_id();
T\fill_index($id, [
    ['full', '00000000000000000000aa01', 'd/a.txt', 5, 1700000001, 2, 1],
    ['full', '00000000000000000000aa02', 'b.txt', 7, 1700000002, 2, 1],
    // The scan root recorded as "/", as a backup at the snapshot path does.
    ['snap', 'SNAP01', '/', 040755, 4096, 1700000000],
    ['snap', 'SNAP01', 'd', 040755, 4096, 1700000003],
    ['snap', 'SNAP01', 'd/a.txt', 0100644, 5, 1700000001, '', '', '00000000000000000000aa01'],
    ['snap', 'SNAP01', 'b.txt', 0100644, 7, 1700000002, '', '', '00000000000000000000aa02'],
]);
// A short bounded wait for this object, so that the stopped server is given
// up quickly.  The other objects keep the default: their backups and
// restores must not count a slow moment of a loaded machine as a server
// that stopped answering.
putenv('ZUDURIVI_INDEX_TIMEOUT=2');
$idx = T\new_index($id);
putenv('ZUDURIVI_INDEX_TIMEOUT');

function names(ZudUrivi\SnapIterator $it): string
{
    $out = [];
    while ($it->hasNext()) {
        $out[] = $it->getNext()['path'];
    }
    sort($out);
    return implode(' ', $out);
}

// Lists every directory below $dir by listing what the listings return, as
// a script walking a snapshot does; a listing that held the directory itself
// would never end.
function walk(ZudUrivi\SnapIndex $idx, string $dir, int $depth = 0): array
{
    if ($depth > 8) return ["$dir: too deep"];
    $found = [];
    $it = $idx->listDir($dir, '/s', 'SNAP01');
    while ($it->hasNext()) {
        $e = $it->getNext();
        $found[] = $e['path'];
        if (($e['mode'] & 0170000) === 0040000) {
            array_push($found, ...walk($idx, $e['path'], $depth + 1));
        }
    }
    return $found;
}

echo "-- listings\n";
echo "root: ", names($idx->listDir('/s', '/s', 'SNAP01')), "\n";
echo "walk: ", implode(' ', walk($idx, '/s')), "\n";

echo "-- restart between two calls\n";
echo "usage: ", $idx->getUsage(), "\n";
$kept = $idx->listDir('/s', '/s', 'SNAP01');
$server->restart();
echo "usage after the restart: ", $idx->getUsage(), "\n";
echo "listDir after the restart: ", names($idx->listDir('/s', '/s', 'SNAP01')), "\n";
echo "getFileStat after the restart: ", $idx->getFileStat('/s/d/a.txt', '/s', 'SNAP01')['path'], "\n";
// A listing opened before the restart: its cursor died with the old
// connection, which is an error, not the end of the listing.
T\show_throw(function () use ($kept) {
    while ($kept->hasNext()) $kept->getNext();
});

echo "-- a backup and a restore after a restart, on one object\n";
$src = T\temp_dir('src');
T\make_files($src, ['x.txt' => 'x', 'sub/y.txt' => 'yy']);
$store = T\temp_dir('store');
$bk = T\backup_index(T\account_id(), T\local_plugin(), $store);
T\show_throw(fn() => $bk->syncToRemote([T\element($src, '/acct/SNAP01')], '/acct/SNAP01', 'SNAP01'));
$server->restart();
T\show_throw(fn() => $bk->syncToRemote([T\element($src, '/acct/SNAP02')], '/acct/SNAP02', 'SNAP02'));
$server->restart();
$out = T\temp_dir('out');
T\show_throw(fn() => $bk->syncToLocal([T\item('/acct/SNAP02', $out)], '/acct/SNAP02', 'SNAP02'));
echo "restored: ", implode(' ', T\files_below($out)), "\n";

echo "-- a broken exchange in a read method\n";
$server->kill9();
T\show_throw(fn() => $idx->getUsage());
T\show_throw(fn() => $idx->listDir('/s', '/s', 'SNAP01'));
$server->start();
echo "usage once the server is back: ", $idx->getUsage(), "\n";

echo "-- a server that stops answering\n";
posix_kill($server->pid(), SIGSTOP);
// The stop takes effect asynchronously: wait until every thread is stopped.
T\wait_until(function () use ($server) {
    foreach (glob('/proc/' . $server->pid() . '/task/*/stat') as $stat) {
        // The state follows the parenthesised command name.
        $line = (string)@file_get_contents($stat);
        if (substr($line, strrpos($line, ')') + 2, 1) !== 'T') return false;
    }
    return true;
}, 30, 'the server to stop');
T\show_throw(fn() => $idx->getUsage());
posix_kill($server->pid(), SIGCONT);
echo "usage after it answers again: ", $idx->getUsage(), "\n";

echo "-- a fork\n";
$it = $idx->listDir('/s', '/s', 'SNAP01');
$pid = pcntl_fork();
if ($pid === 0) {
    // The child: the object reconnects on its own; the parent's listing
    // cannot be used here.
    $lines = [];
    for ($i = 0; $i < 20; $i++) {
        $ok = $idx->getUsage() === 12 && $idx->getFileStat('/s/b.txt', '/s', 'SNAP01') !== null;
        if (!$ok) $lines[] = "child round $i: wrong answer";
    }
    try {
        while ($it->hasNext()) $it->getNext();
        $lines[] = "child: the parent's listing answered";
    } catch (\Throwable $e) {
        $lines[] = "child: the parent's listing: " . $e->getMessage();
    }
    $lines[] = 'child: ' . names($idx->listDir('/s', '/s', 'SNAP01'));
    file_put_contents(sys_get_temp_dir() . "/zud-fork-" . getmypid(), implode("\n", $lines));
    // Ends without running the parent's destructors (they stop its server).
    posix_kill(posix_getpid(), SIGKILL);
}
$wrong = 0;
for ($i = 0; $i < 20; $i++) {
    if ($idx->getUsage() !== 12 || $idx->getFileStat('/s/b.txt', '/s', 'SNAP01') === null) $wrong++;
}
pcntl_waitpid($pid, $status);
echo "parent: $wrong wrong answers; its listing: ", names($it), "\n";
$file = sys_get_temp_dir() . "/zud-fork-$pid";
echo file_get_contents($file), "\n";
unlink($file);
echo "parent after the child ended: ", $idx->getUsage(), "\n";
?>
--EXPECT--
-- listings
root: /s/b.txt /s/d
walk: /s/b.txt /s/d /s/d/a.txt
-- restart between two calls
usage: 12
usage after the restart: 12
listDir after the restart: /s/b.txt /s/d
getFileStat after the restart: /s/d/a.txt
Exception(0): The connection to the ZudUrivi index server failed
-- a backup and a restore after a restart, on one object
no exception
no exception
no exception
restored: sub/y.txt x.txt
-- a broken exchange in a read method
Exception(0): Unable to connect to the ZudUrivi server
Exception(0): Unable to connect to the ZudUrivi server
usage once the server is back: 12
-- a server that stops answering
Protocol failure - expecting length of 8 got -1 at __list_full_metaException(0): The ZudUrivi index server did not answer within 2 seconds; the connection was dropped
usage after it answers again: 12
-- a fork
parent: 0 wrong answers; its listing: /s/b.txt /s/d
child: the parent's listing: The connection to the ZudUrivi index server failed
child: /s/b.txt /s/d
parent after the child ended: 12
