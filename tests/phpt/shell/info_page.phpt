--TEST--
php --ri zudurivi: version, the socket of ZUDURIVI_ROOT, whether the server there answers, the plug-in interface versions
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/common.inc';

function info_page(string $root): string
{
    $cmd = [PHP_BINARY, '-n', '-d', 'extension=' . ZudTest\build_dir() . '/ext/zudurivi.so', '--ri', 'zudurivi'];
    $proc = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['redirect', 1]], $pipes, null,
                      ['ZUDURIVI_ROOT' => $root] + getenv());
    $out = stream_get_contents($pipes[1]);
    proc_close($proc);
    return str_replace($root, '<root>', trim($out));
}

echo "== the run's server\n", info_page(ZudTest\root()), "\n";
echo "== no server\n", info_page(ZudTest\temp_dir('empty')), "\n";

// A socket file that nobody serves (left by a crash): refused, not a hang.
$root = ZudTest\temp_dir('dead');
mkdir("$root/tmp/dozorurur", 0755, true);
$s = stream_socket_server("unix://$root/tmp/dozorurur/sock_001.sock");
fclose($s);
echo "== dead socket\n", info_page($root), "\n";
?>
--EXPECT--
== the run's server
zudurivi

zudurivi support => enabled
version => 1.0
index server socket => <root>/tmp/dozorurur/sock_001.sock
index server answers => yes
plug-in interface versions => 1, 2
== no server
zudurivi

zudurivi support => enabled
version => 1.0
index server socket => <root>/tmp/dozorurur/sock_001.sock
index server answers => no (connect: No such file or directory)
plug-in interface versions => 1, 2
== dead socket
zudurivi

zudurivi support => enabled
version => 1.0
index server socket => <root>/tmp/dozorurur/sock_001.sock
index server answers => no (connect: Connection refused)
plug-in interface versions => 1, 2
