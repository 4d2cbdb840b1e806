# The frame: hook chaining and unloading, the authentication gate, and
# which texts of which log records are masked.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use HushletTest;

requires_companion();

my $node = hushlet_node('frame', <<EOC);
log_min_messages = debug1
log_min_error_statement = debug1
password_encryption = 'scram-sha-256'
EOC

## Hook chaining

my ($ret, $out, $err) = $node->psql(
	'postgres', q{
SET client_min_messages = log;
SET log_statement = none;
DO $$BEGIN RAISE LOG 'CREATE ROLE r PASSWORD ''chain-secret'''; END$$;
SELECT hushlet_test_last_log();
SELECT post_parse_analyze > 0, client_auth FROM hushlet_test_hook_calls();
});
like($err, qr/LOG:  CREATE ROLE r PASSWORD\*{15}$/m, 'the record is masked');
is( $out,
	"CREATE ROLE r PASSWORD***************\nt|1",
	'the earlier emit-log hook receives it masked; the other hooks are chained too');

# Every text that the earlier hook receives is masked: the companion
# records them all.
($ret, $out, $err) = $node->psql(
	'postgres', q{
SELECT hushlet_test_record();
DO $$BEGIN
  RAISE LOG 'ALTER ROLE r PASSWORD ''chain-message''';
END$$ /* CREATE ROLE r PASSWORD 'chain-statement' */;
DO $$BEGIN
  EXECUTE format('ALTER ROLE r PASSWORD %L VALID UNTILL %L', 'chain-query', 'x');
END$$;
SELECT hushlet_test_received();
}, on_error_stop => 0);
like($out, qr/^LOG:  ALTER ROLE r PASSWORD\*+$/m, 'the earlier hook receives the masked message');
# The statement's mask runs to its end, over "UNTILL": the message's
# quote of that word counts as an echo of the masked run.
like($out, qr/^ERROR:  syntax error at or near "\*{6}"\nQUERY:  ALTER ROLE r PASSWORD\*+ VALID UNTILL 'x'$/m,
	'... the masked internal query and message of an error');
# A password inside the DO block's body masks up to the body's end at
# most, one in a comment up to the comment's end.
like($out, qr/^STATEMENT:  DO \$\$BEGIN\n.*PASSWORD\*+\$\$ \/\* CREATE ROLE r PASSWORD\*+ \*\/;$/m,
	'... and the masked statement');
unlike($out, qr/chain-/, 'no secret reaches the earlier hook');

($ret, $out, $err) = $node->psql(
	'postgres', q{
SET client_min_messages = log;
SELECT * FROM hushlet_test_unload_hushlet();
DO $$BEGIN RAISE LOG 'CREATE ROLE r PASSWORD ''after-unload'''; END$$;
});
is($out, 't|t|t',
	'unloading writes back the hooks found at load, over a hook chained in front since then');
like($err, qr/LOG:  CREATE ROLE r PASSWORD 'after-unload'/,
	'nothing is masked once the hooks are unchained');

## The authentication gate

$node->safe_psql('postgres', q{CREATE ROLE "alter role gate password 'gate-secret'" LOGIN PASSWORD 'right'});
# The test's own user keeps trust; every other login needs its password.
my $os_user = $node->safe_psql('postgres', 'SELECT current_user');
open(my $hba, '>', $node->data_dir . '/pg_hba.conf') or die $!;
print $hba "local all $os_user trust\nlocal all all scram-sha-256\n";
close $hba;
$node->reload;

my $offset = -s $node->logfile;
{
	local $ENV{PGPASSWORD} = 'wrong';
	$node->psql('postgres', 'SELECT 1',
		extra_params => [ '-U', "alter role gate password 'gate-secret'" ]);
}
$node->wait_for_log(qr/password authentication failed/, $offset);
like(
	log_since($node, $offset),
	qr/FATAL:  password authentication failed for user "alter role gate password 'gate-secret'"/,
	'a process whose authentication failed is never masked');

$offset = -s $node->logfile;
{
	local $ENV{PGPASSWORD} = 'right';
	$node->psql('postgres',
		q{SELECT hushlet_test_emit('fatal', 'alter role gate password ''fatal-secret''')},
		extra_params => [ '-U', "alter role gate password 'gate-secret'" ]);
}
$node->wait_for_log(qr/FATAL/, $offset);
unlike(log_since($node, $offset), qr/fatal-secret|gate-secret/,
	'after a successful password authentication the same kind of record is masked');

## Which texts of which records

# Each record's message comes from a table, so that the statement text
# carries only its own secret, in a comment.
$node->safe_psql('postgres', q{
CREATE TABLE messages (level text PRIMARY KEY, message text);
INSERT INTO messages
  SELECT level, format('CREATE ROLE r PASSWORD %L', 'msg-' || level)
  FROM unnest(ARRAY['debug1', 'log', 'log_server_only', 'info', 'notice',
                    'warning', 'error', 'fatal']) AS level;
});

# Every text is masked at every level.  The statement is masked in place
# at LOG and above; below LOG the server may still parse it, so it is left
# alone, and a record that would print it prints none.
my %statement_printed = (
	debug1 => 0, log => 1, log_server_only => 1, info => 0,
	notice => 0, warning => 0, error => 1, fatal => 1);
for my $level (sort keys %statement_printed)
{
	$offset = -s $node->logfile;
	$node->psql('postgres', qq{
SELECT hushlet_test_emit(level, message) FROM messages WHERE level = '$level'
/* ALTER ROLE r PASSWORD 'stmt-$level' LOGIN */});
	my $log = log_since($node, $offset);
	my $severity = { log_server_only => 'LOG', debug1 => 'DEBUG' }->{$level} // uc $level;
	like($log, qr/$severity:  CREATE ROLE r PASSWORD\*+\n/, "$level: the message is masked");
	unlike($log, qr/msg-$level|stmt-$level/, "$level: no secret is left");
	if ($statement_printed{$level})
	{
		like($log, qr/$severity:  CREATE ROLE r PASSWORD\*+\n.*STATEMENT:  SELECT hushlet_test_emit.*PASSWORD\*+ LOGIN/s,
			"$level: the statement is printed, masked");
	}
	else
	{
		like($log, qr/$severity:  CREATE ROLE r PASSWORD\*+\n/, "$level: the record is there");
		unlike($log, qr/STATEMENT:/, "$level: the credential statement is not printed");
	}
}

# Below LOG a statement that is no credential text is still printed.
$offset = -s $node->logfile;
$node->psql('postgres', q{SELECT hushlet_test_emit('notice', 'plain notice') /* plain statement */});
like(log_since($node, $offset), qr/NOTICE:  plain notice\n.*STATEMENT:  SELECT hushlet_test_emit\('notice', 'plain notice'\) \/\* plain statement \*\//s,
	'below LOG a plain statement is printed as it is');

# The other texts of a record, at a level below LOG and at LOG.
for my $level (qw(notice log))
{
	$offset = -s $node->logfile;
	$node->psql('postgres', qq{
DO \$\$BEGIN
  RAISE $level 'plain message' USING
    DETAIL = 'ALTER ROLE r PASSWORD ''detail-$level''',
    HINT = 'CREATE USER u PASSWORD ''hint-$level''';
END\$\$});
	$node->psql('postgres', qq{SELECT hushlet_test_emit_parts('$level', 'm', NULL,
  'ALTER ROLE r PASSWORD ''dlog-$level''', 'SELECT pgp_sym_encrypt(''ctx-$level'')')});
	my $log = log_since($node, $offset);
	my @details = $log =~ /DETAIL:  ALTER ROLE r PASSWORD\*+\n/g;
	is(scalar @details, 2, "$level: the detail and the server-log detail are masked");
	like($log, qr/HINT:  CREATE USER u PASSWORD\*+\n/, "$level: the hint is masked");
	like($log, qr/CONTEXT:  SELECT pgp_sym_encrypt\(\*+\)\n/, "$level: the context is masked");
	unlike($log, qr/(detail|hint|dlog|ctx)-$level/, "$level: no secret of those texts is left");
}

# Texts without credentials stay byte for byte in every part of a record,
# those that hold a row's words without matching it too.
$offset = -s $node->logfile;
$node->psql('postgres', q{
DO $$BEGIN
  RAISE LOG 'plain message' USING
    DETAIL = 'SELECT abalance FROM pgbench_accounts WHERE aid = ''1''; -- a detail',
    HINT = 'create a role, then alter its user list';
END$$});
$node->psql('postgres', q{SELECT hushlet_test_emit_parts('log', 'plain parts', NULL,
  'execute the plan: select the users', 'SELECT crypto_sum(''a'') FROM crypt_table')});
my $plain_log = log_since($node, $offset);
like($plain_log, qr/DETAIL:  SELECT abalance FROM pgbench_accounts WHERE aid = '1'; -- a detail\n/,
	'a plain detail is written as it was');
like($plain_log, qr/HINT:  create a role, then alter its user list\n/, 'so is a hint with words of the rows');
like($plain_log, qr/DETAIL:  execute the plan: select the users\n/, 'and a server-log detail');
like($plain_log, qr/CONTEXT:  SELECT crypto_sum\('a'\) FROM crypt_table\n/, 'and a context');
unlike($plain_log, qr/\*\*/, 'nothing of them is masked');

# A record that hides the statement: its message is masked, and no
# statement is printed beside it.
$offset = -s $node->logfile;
$node->safe_psql('postgres', q{
SELECT hushlet_test_emit('log', 'CREATE ROLE r PASSWORD ''hidden-msg''', true)});
my $log = log_since($node, $offset);
like($log, qr/LOG:  CREATE ROLE r PASSWORD\*{13}\n/, 'hide_stmt: the message is masked');
unlike($log, qr/STATEMENT:/, 'hide_stmt: no statement is printed');

# The statement is masked in the server's own buffer: the second record of
# the same statement masks the already masked text again, further.
$offset = -s $node->logfile;
$node->safe_psql('postgres', q{
DO $$BEGIN RAISE LOG 'one'; RAISE LOG 'two'; END$$ /* ALTER ROLE r PASSWORD 'twice' VALID UNTIL 'infinity' LOGIN */});
$log = log_since($node, $offset);
my @statements = $log =~ /STATEMENT:  (.*)$/mg;
is(scalar @statements, 2, 'each record prints the statement');
like($statements[0], qr/PASSWORD\*{8} VALID UNTIL 'infinity' LOGIN \*\/$/,
	'the first record masks the value');
like($statements[1], qr/PASSWORD\*{31} LOGIN \*\/$/,
	'the second masks the masked text again, to the next quoted value and beyond');

$node->stop;
done_testing();
