<?php
require __DIR__ . '/browse.inc';

$id = ZudTest\account_id();
fill_browse_snapshot($id);
$idx = ZudTest\new_index($id);
var_dump($idx->printSnap('NOSUCH'), $idx->printSnap('x'), $idx->printSnap('SNAP01'));
// Nothing is echoed after the prints: their lines reach the output when the
// C stream is flushed at exit, after everything the script echoed.
?>
