--TEST--
SnapIndex::__construct reports an index server it cannot reach or that drops the handshake, after making the workspace
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/common.inc';
use ZudUrivi\SnapIndex;

$dest = new ZudTest\Destination();
$real_root = ZudTest\root();

function construct_under(string $root, string $what): void
{
    global $dest;
    $ws = ZudTest\temp_dir();
    putenv("ZUDURIVI_ROOT=$root");
    echo "$what: ";
    ZudTest\show_throw(fn() => new SnapIndex(ZudTest\account_id(), 4, 10, $dest, '/p.so', $ws, ''));
    echo '  workspace made: ', var_export(is_dir("$ws/dozorurur"), true), "\n";
    putenv("ZUDURIVI_ROOT=" . $GLOBALS['real_root']);
}

// The locations are read at every call, so the root can be switched here.
$empty = ZudTest\temp_dir('root');
construct_under($empty, 'no socket');

$stale = ZudTest\temp_dir('root');
mkdir("$stale/tmp/dozorurur", 0755, true);
touch("$stale/tmp/dozorurur/sock_001.sock");
construct_under($stale, 'a file where the socket should be');

$long = ZudTest\temp_dir('root') . '/' . str_repeat('r', 120);
construct_under($long, 'socket path longer than a socket address holds');

// A listener that accepts the connection and closes it without answering.
$dropper = ZudTest\temp_dir('root');
mkdir("$dropper/tmp/dozorurur", 0755, true);
$sock = "$dropper/tmp/dozorurur/sock_001.sock";
$script = '$s = stream_socket_server("unix://" . $argv[1]); echo "ready\n";'
        . ' $c = stream_socket_accept($s, 60); fclose($c); echo "closed\n";';
$child = proc_open([PHP_BINARY, '-n', '-r', $script, $sock], [1 => ['pipe', 'w']], $pipes);
echo 'listener: ', fgets($pipes[1]);
construct_under($dropper, 'handshake not answered');
echo 'listener: ', fgets($pipes[1]);
proc_close($child);

construct_under($real_root, 'the test server again');
?>
--EXPECTF--
no socket: Exception(0): Unable to connect to the ZudUrivi server
  workspace made: true
a file where the socket should be: Exception(0): Unable to connect to the ZudUrivi server
  workspace made: true
socket path longer than a socket address holds: Exception(0): Unable to connect to the ZudUrivi server
  workspace made: true
listener: ready
handshake not answered: %AException(0): ZudUrivi protocol error client has been closed on function init_client_instance
  workspace made: true
listener: closed
the test server again: no exception
  workspace made: true%A
