--TEST--
S3: a wrong secret or a missing bucket fails the backup clearly without the secret in any message or log line; a corrupted object fails only its own file on restore
--EXTENSIONS--
zudurivi
--SKIPIF--
<?php require __DIR__ . '/s3.inc'; s3_skip(); ?>
--FILE--
<?php
require __DIR__ . '/s3.inc';

$src = ZudTest\temp_dir('src');
make_tree($src, ['a.txt' => 'alpha', 'b.txt' => str_repeat('b', 5000), 'c/d.txt' => 'delta']);
$secret = rgw('SECRET_KEY');
$wrong = strrev($secret);

// Whatever went wrong, neither secret shows in what the script or the log sees.
function no_secret(string $what, string $text): void
{
    global $secret, $wrong;
    $clean = !str_contains($text, $secret) && !str_contains($text, $wrong);
    echo "  $what without the secret: ", var_export($clean, true), "\n";
}

$cases = [
    'wrong secret' => s3_auth($p1 = s3_prefix(), '', $wrong),
    'missing bucket' => str_replace('s3://' . rgw('BUCKET') . '/', 's3://no-such-bucket-zud/', s3_auth(s3_prefix())),
];
foreach ($cases as $name => $auth) {
    echo "$name:\n";
    $idx = s3_index(ZudTest\account_id(), '', '', HASH_A, $auth);
    $log = ZudTest\temp_dir('log') . '/s3.log';
    $idx->setLogger($log, LOG_ALL);
    try {
        backup($idx, $src, 'acct', 'SNAP01');
        echo "  no exception\n";
    } catch (Exception $e) {
        echo '  ', get_class($e), '(', $e->getCode(), '): ', $e->getMessage(), "\n";
        no_secret('message', $e->getMessage() . ($e->getPrevious()?->getMessage() ?? ''));
    }
    $text = file_get_contents($log);
    preg_match_all("/upload failed, file '[^']*', error \(1000\): (.*)/", $text, $m);
    echo '  failed uploads logged: ', count($m[1]), "\n";
    echo '  store code in the log: ', var_export(str_contains($m[1][0] ?? '', $name === 'wrong secret' ? 'SignatureDoesNotMatch' : 'NoSuchBucket'), true), "\n";
    no_secret('log', $text);
}
echo 'nothing stored with the wrong secret: ', json_encode(s3_keys($p1)), "\n";

// A stored object is changed behind the plug-in's back (same checksum
// meta-data, other bytes): only that file fails to restore.
$prefix = s3_prefix();
$idx = s3_index(ZudTest\account_id(), $prefix);
backup($idx, $src, 'acct', 'SNAP01');
$victim = null;
foreach (s3_keys($prefix . 'acct/files/') as $key) {
    [$status, $body] = s3_request('GET', $key);
    if ($body === str_repeat('b', 5000)) {
        $victim = $key;
    }
}
[$status] = s3_request('PUT', $victim, '', str_repeat('B', 5000),
                       ['x-amz-meta-zud-sha256: ' . hash('sha256', str_repeat('b', 5000))]);
echo "tampered with b.txt's object: $status\n";
$target = ZudTest\temp_dir('restore');
$log = ZudTest\temp_dir('log') . '/restore.log';
$idx->setLogger($log, LOG_ALL);
ZudTest\show_throw(fn() => restore($idx, 'acct', 'SNAP01', $target));
echo 'restored: ', json_encode(files_below($target)), "\n";
echo 'a.txt intact: ', var_export(file_get_contents("$target/a.txt") === 'alpha', true), "\n";
echo 'checksum failure logged: ', var_export(str_contains(file_get_contents($log), 'SHA-256 does not match'), true), "\n";
?>
--EXPECTF--
wrong secret:
  Exception(0): Unable to upload snap meta export file %s
  message without the secret: true
  failed uploads logged: 3
  store code in the log: true
  log without the secret: true
missing bucket:
  Exception(0): Unable to upload snap meta export file %s
  message without the secret: true
  failed uploads logged: 3
  store code in the log: true
  log without the secret: true
nothing stored with the wrong secret: []
tampered with b.txt's object: 200
Exception(100): Some files where failed to download
restored: ["a.txt","c\/d.txt"]
a.txt intact: true
checksum failure logged: true
