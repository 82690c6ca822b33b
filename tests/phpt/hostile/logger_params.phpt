--TEST--
SnapIndex::setLogger, exportDB and importDB refuse malformed arguments with their validation or parsing message
--EXTENSIONS--
zudurivi
posix
--FILE--
<?php
require __DIR__ . '/params.inc';
use ZudTest\Params as P;
use ZudUrivi\SnapIndex;

$idx = ZudTest\new_index();
$logs = ZudTest\temp_dir('logs');
// Numbers passed as file names become relative names: keep them in there.
chdir($logs);
$messages = ['Invalid logfile name length! Valid range: 1 - 4096', 'Invalid log level value! Valid range: 0 - 31',
             'Unable to set logger'];

$rows = ['valid (control)' => fn() => $idx->setLogger("$logs/ok.log"),
         'level 31' => fn() => $idx->setLogger("$logs/ok.log", 31),
         'level 32' => fn() => $idx->setLogger("$logs/ok.log", 32),
         'level numeric string' => fn() => $idx->setLogger("$logs/ok.log", '4'),
         'name in a missing directory' => fn() => $idx->setLogger("$logs/missing/x.log"),
         'no arguments' => fn() => $idx->setLogger(),
         'three arguments' => fn() => $idx->setLogger("$logs/ok.log", 10, 1)];
foreach (P\wrong_values() as $what => $v) {
    $rows["name $what"] = fn() => $idx->setLogger(is_string($v) ? "$logs/$v" : $v);
    $rows["level $what"] = fn() => $idx->setLogger("$logs/ok.log", $v);
}
P\run_table('setLogger', $rows, $messages);

// The database transfers run against an index server of their own that holds
// nothing, so that nothing is exported or imported.
require_once __DIR__ . '/../lib/faults.inc';
$server = new ZudTest\PrivateServer();
$server->use();
$dir = ZudTest\temp_dir('transfer');
foreach (['exportDB', 'importDB'] as $method) {
    $rows = ['valid (control)' => fn() => SnapIndex::$method($dir),
             'with a log file' => fn() => SnapIndex::$method($dir, "$logs/db.log", 31),
             'log file in a missing directory' => fn() => SnapIndex::$method($dir, "$logs/missing/db.log"),
             'no arguments' => fn() => SnapIndex::$method(),
             'four arguments' => fn() => SnapIndex::$method($dir, "$logs/db.log", 10, 1)];
    foreach (P\wrong_values() as $what => $v) {
        $rows["directory $what"] = fn() => SnapIndex::$method($v);
        // (A log file name too long to open is also refused by the logger's
        // lock file, whose message goes to standard error: left out here.)
        if ($what !== 'string of 4097') {
            $rows["log file $what"] = fn() => SnapIndex::$method($dir, is_string($v) ? "$logs/$v" : $v);
        }
        $rows["level $what"] = fn() => SnapIndex::$method($dir, "$logs/db.log", $v);
    }
    P\run_table($method, $rows, $messages);
}
echo "done\n";
?>
--EXPECT--
setLogger:
  valid (control): returned true
  level 31: returned true
  level 32: Exception(0): Invalid log level value! Valid range: 0 - 31
  level numeric string: returned true
  name in a missing directory: Exception(0): Unable to set logger
  no arguments: parse failure [ArgumentCountError: ZudUrivi\SnapIndex::setLogger() expects at least 1 argument, 0 given]
  three arguments: parse failure [ArgumentCountError: ZudUrivi\SnapIndex::setLogger() expects at most 2 arguments, 3 given]
  name null: Exception(0): Invalid logfile name length! Valid range: 1 - 4096 [coerced]
  level null: returned true [coerced]
  name int: returned true
  level int: returned true
  name negative int: returned true
  level negative int: Exception(0): Invalid log level value! Valid range: 0 - 31
  name PHP_INT_MAX: returned true
  level PHP_INT_MAX: Exception(0): Invalid log level value! Valid range: 0 - 31
  name float: returned true
  level float: returned true [coerced]
  name nested array: parse failure [TypeError: ZudUrivi\SnapIndex::setLogger(): Argument #1 ($log_file_name) must be of type string, array given]
  level nested array: parse failure [TypeError: ZudUrivi\SnapIndex::setLogger(): Argument #2 ($log_verbosity_level) must be of type int, array given]
  name object: parse failure [TypeError: ZudUrivi\SnapIndex::setLogger(): Argument #1 ($log_file_name) must be of type string, stdClass given]
  level object: parse failure [TypeError: ZudUrivi\SnapIndex::setLogger(): Argument #2 ($log_verbosity_level) must be of type int, stdClass given]
  name string with NUL: Exception(0): Invalid log_file_name! The log_file_name must not contain NUL bytes
  level string with NUL: parse failure [TypeError: ZudUrivi\SnapIndex::setLogger(): Argument #2 ($log_verbosity_level) must be of type int, string given]
  name string of 4097: Exception(0): Invalid logfile name length! Valid range: 1 - 4096
  level string of 4097: parse failure [TypeError: ZudUrivi\SnapIndex::setLogger(): Argument #2 ($log_verbosity_level) must be of type int, string given]
  name bool: returned true
  level bool: returned true
exportDB:
  valid (control): returned NULL
  with a log file: returned NULL
  log file in a missing directory: Exception(0): Unable to set logger
  no arguments: parse failure [ArgumentCountError: ZudUrivi\SnapIndex::exportDB() expects at least 1 argument, 0 given]
  four arguments: parse failure [ArgumentCountError: ZudUrivi\SnapIndex::exportDB() expects at most 3 arguments, 4 given]
  directory null: returned NULL [coerced]
  log file null: Exception(0): Unable to set logger [coerced]
  level null: returned NULL [coerced]
  directory int: returned NULL
  log file int: returned NULL
  level int: returned NULL
  directory negative int: returned NULL
  log file negative int: returned NULL
  level negative int: returned NULL
  directory PHP_INT_MAX: returned NULL
  log file PHP_INT_MAX: returned NULL
  level PHP_INT_MAX: returned NULL
  directory float: returned NULL
  log file float: returned NULL
  level float: returned NULL [coerced]
  directory nested array: parse failure [TypeError: ZudUrivi\SnapIndex::exportDB(): Argument #1 must be of type string, array given]
  log file nested array: parse failure [TypeError: ZudUrivi\SnapIndex::exportDB(): Argument #2 must be of type string, array given]
  level nested array: parse failure [TypeError: ZudUrivi\SnapIndex::exportDB(): Argument #3 must be of type int, array given]
  directory object: parse failure [TypeError: ZudUrivi\SnapIndex::exportDB(): Argument #1 must be of type string, stdClass given]
  log file object: parse failure [TypeError: ZudUrivi\SnapIndex::exportDB(): Argument #2 must be of type string, stdClass given]
  level object: parse failure [TypeError: ZudUrivi\SnapIndex::exportDB(): Argument #3 must be of type int, stdClass given]
  directory string with NUL: Exception(0): Invalid export_path! The export_path must not contain NUL bytes
  log file string with NUL: Exception(0): Invalid log_file_name! The log_file_name must not contain NUL bytes
  level string with NUL: parse failure [TypeError: ZudUrivi\SnapIndex::exportDB(): Argument #3 must be of type int, string given]
  directory string of 4097: returned NULL
  level string of 4097: parse failure [TypeError: ZudUrivi\SnapIndex::exportDB(): Argument #3 must be of type int, string given]
  directory bool: returned NULL
  log file bool: returned NULL
  level bool: returned NULL
importDB:
  valid (control): returned NULL
  with a log file: returned NULL
  log file in a missing directory: Exception(0): Unable to set logger
  no arguments: parse failure [ArgumentCountError: ZudUrivi\SnapIndex::importDB() expects at least 1 argument, 0 given]
  four arguments: parse failure [ArgumentCountError: ZudUrivi\SnapIndex::importDB() expects at most 3 arguments, 4 given]
  directory null: returned NULL [coerced]
  log file null: Exception(0): Unable to set logger [coerced]
  level null: returned NULL [coerced]
  directory int: returned NULL
  log file int: returned NULL
  level int: returned NULL
  directory negative int: returned NULL
  log file negative int: returned NULL
  level negative int: returned NULL
  directory PHP_INT_MAX: returned NULL
  log file PHP_INT_MAX: returned NULL
  level PHP_INT_MAX: returned NULL
  directory float: returned NULL
  log file float: returned NULL
  level float: returned NULL [coerced]
  directory nested array: parse failure [TypeError: ZudUrivi\SnapIndex::importDB(): Argument #1 must be of type string, array given]
  log file nested array: parse failure [TypeError: ZudUrivi\SnapIndex::importDB(): Argument #2 must be of type string, array given]
  level nested array: parse failure [TypeError: ZudUrivi\SnapIndex::importDB(): Argument #3 must be of type int, array given]
  directory object: parse failure [TypeError: ZudUrivi\SnapIndex::importDB(): Argument #1 must be of type string, stdClass given]
  log file object: parse failure [TypeError: ZudUrivi\SnapIndex::importDB(): Argument #2 must be of type string, stdClass given]
  level object: parse failure [TypeError: ZudUrivi\SnapIndex::importDB(): Argument #3 must be of type int, stdClass given]
  directory string with NUL: Exception(0): Invalid import_path! The import_path must not contain NUL bytes
  log file string with NUL: Exception(0): Invalid log_file_name! The log_file_name must not contain NUL bytes
  level string with NUL: parse failure [TypeError: ZudUrivi\SnapIndex::importDB(): Argument #3 must be of type int, string given]
  directory string of 4097: returned NULL
  level string of 4097: parse failure [TypeError: ZudUrivi\SnapIndex::importDB(): Argument #3 must be of type int, string given]
  directory bool: returned NULL
  log file bool: returned NULL
  level bool: returned NULL
done
