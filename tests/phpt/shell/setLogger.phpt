--TEST--
SnapIndex::setLogger opens the log file and returns true, for any verbosity from 0 to 31
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/common.inc';

$dir = ZudTest\temp_dir('logs');
$idx = ZudTest\new_index();
var_dump($idx->setLogger("$dir/default.log"));
var_dump($idx->setLogger("$dir/quiet.log", 0));
var_dump($idx->setLogger("$dir/all.log", 31));
var_dump($idx->setLogger("app.log"));  // relative to the working directory
foreach (['default.log', 'quiet.log', 'all.log'] as $f) {
    echo $f, ': ', file_exists("$dir/$f") ? filesize("$dir/$f") : 'missing', "\n";
}
var_dump(file_exists(ZudTest\root() . '/var/run/duduririz5/logs/all.log.lock'));
@unlink('app.log');
?>
--EXPECT--
bool(true)
bool(true)
bool(true)
bool(true)
default.log: 0
quiet.log: 0
all.log: 0
bool(true)
