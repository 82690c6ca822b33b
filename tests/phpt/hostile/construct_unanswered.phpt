--TEST--
SnapIndex::__construct against an index server that never answers the handshake, or cuts it, fails with the protocol error
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/hostile.inc';

// Reads the handshake, keeps silent for half a second, then closes.
ZudTest\Hostile\browse('handshake never answered', 'silent', ['--delay', 500]);
// Closes without writing a byte.
ZudTest\Hostile\browse('handshake cut', 'close_after', ['--after', 0]);
echo "done\n";
?>
--EXPECT--
== handshake never answered
> construct: Exception(0): ZudUrivi protocol error client has been closed on function init_client_instance
> survived
exit: 0
  | Protocol failure - expecting length of 1 got 0 at __set_id
== handshake cut
> construct: Exception(0): ZudUrivi protocol error client has been closed on function init_client_instance
> survived
exit: 0
  | Protocol failure - expecting length of 1 got 0 at __set_id
done
