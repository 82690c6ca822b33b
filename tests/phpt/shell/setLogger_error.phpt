--TEST--
SnapIndex::setLogger refuses bad names and levels, and reports a log or lock file it cannot open
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/common.inc';

$dir = ZudTest\temp_dir('logs');
$idx = ZudTest\new_index();
$cases = [
    'level 32' => fn() => $idx->setLogger("$dir/a.log", 32),
    'level -1' => fn() => $idx->setLogger("$dir/a.log", -1),
    'empty name' => fn() => $idx->setLogger(''),
    'name of 4097' => fn() => $idx->setLogger('/' . str_repeat('n', 4096)),
    'empty name and level 99 (name first)' => fn() => $idx->setLogger('', 99),
    'log in a missing directory' => fn() => $idx->setLogger("$dir/missing/a.log"),
    'log lock directory missing' => function () use ($idx, $dir) {
        $root = getenv('ZUDURIVI_ROOT');
        putenv('ZUDURIVI_ROOT=' . ZudTest\temp_dir('root'));
        try {
            $idx->setLogger("$dir/b.log");
        } finally {
            putenv("ZUDURIVI_ROOT=$root");
        }
    },
];
foreach ($cases as $what => $call) {
    echo "$what: ";
    ZudTest\show_throw($call);
}
var_dump(file_exists("$dir/a.log"), file_exists("$dir/b.log"));
?>
--EXPECTF--
level 32: Exception(0): Invalid log level value! Valid range: 0 - 31
level -1: Exception(0): Invalid log level value! Valid range: 0 - 31
empty name: Exception(0): Invalid logfile name length! Valid range: 1 - 4096
name of 4097: Exception(0): Invalid logfile name length! Valid range: 1 - 4096
empty name and level 99 (name first): Exception(0): Invalid logfile name length! Valid range: 1 - 4096
log in a missing directory: Exception(0): Unable to set logger
log lock directory missing: Unable to open lock file %s/var/run/duduririz5/logs/b.log.lock error No such file or directoryException(0): Unable to set logger
bool(false)
bool(false)
