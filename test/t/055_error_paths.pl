# Records at the edges of a session: an error that is the first statement
# of a session (the collation is then looked up while the error is being
# reported), records of connection start and end, before and after the
# client authenticated and outside any transaction, and a record written
# while a cancel request is pending (the expression search then reports an
# error instead of a match).  None of them may crash the server or let a
# secret through where a client has authenticated.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use HushletTest;

requires_companion();

my $node = hushlet_node('error_paths', <<EOC);
log_connections = on
log_disconnections = on
log_statement = none
password_encryption = 'scram-sha-256'
EOC
$node->safe_psql('postgres', q{
CREATE DATABASE utf8_db TEMPLATE template0 ENCODING 'UTF8' LOCALE 'C.UTF-8';
});
$node->safe_psql('utf8_db', 'CREATE EXTENSION hushlet_test');
my $start_time = $node->safe_psql('postgres', 'SELECT pg_postmaster_start_time()');

my $em_space = "\x{e2}\x{80}\x{83}";    # U+2003 in UTF-8: white space under UTF-8, not under C

## An error as the first statement of a session

# The syntax error is raised before parse analysis: the collation is looked
# up while the error is reported, and the EM SPACE separates the words only
# under the database's UTF-8 collation, so the statement is masked only if
# that lookup worked.
my $offset = -s $node->logfile;
my ($ret, $out, $err) = $node->psql('utf8_db',
	"CREATE${em_space}USER u PASSWORD 'first-error' LOGIN WITH WITH");
like($err, qr/syntax error/, 'the first statement of a session fails to parse');
my $log = log_since($node, $offset);
like($log, qr/STATEMENT:  CREATE.{3}USER u PASSWORD\*{14} LOGIN WITH WITH/,
	'its statement is masked under the collation looked up during the error');
unlike($log, qr/first-error/, 'no secret is logged');

## Connection start and end

# A role whose name holds a password clause, so that the records of its
# connections carry one.
my $os_user = $node->safe_psql('postgres', 'SELECT current_user');
for my $case ([ ' ', 'space' ], [ $em_space, 'emspace' ])
{
	my ($blank, $label) = @$case;
	$node->safe_psql('postgres',
		qq{CREATE ROLE "CREATE${blank}USER x PASSWORD 'role-$label'" LOGIN PASSWORD 'right'});
}
open(my $hba, '>', $node->data_dir . '/pg_hba.conf') or die $!;
print $hba "local all $os_user trust\nlocal all all scram-sha-256\n";
close $hba;
$node->reload;

my $connect = sub {
	my ($label, $password, $db, $sql) = @_;
	my $user =
	  "CREATE" . ($label eq 'space' ? ' ' : $em_space) . "USER x PASSWORD 'role-$label'";
	local $ENV{PGPASSWORD} = $password;
	my $offset = -s $node->logfile;
	$node->psql($db, $sql, extra_params => [ '-U', $user ]);
	$node->wait_for_log(qr/disconnection: |FATAL: /, $offset);
	return log_since($node, $offset);
};

# A failed login: no client authenticated in that process, nothing masked.
$log = $connect->('space', 'wrong', 'utf8_db', 'SELECT 1');
like($log, qr/FATAL:  password authentication failed for user "CREATE USER x PASSWORD 'role-space'"/,
	'a failed login is logged as it is: no client authenticated there');

# A login that runs no statement: "connection authenticated" comes before the
# module hears of the authentication and is left alone; "connection
# authorized" and "disconnection" come after it and are masked.  The
# session's collation is never looked up (that happens when a statement is
# parsed): the disconnection, in a session with a database, is classified
# as under any collation, and an EM SPACE separates the words as some
# collation's white space does.
$log = $connect->('space', 'right', 'utf8_db', '');
like($log, qr/connection authenticated: identity="CREATE USER x PASSWORD 'role-space'"/,
	'the record before the authentication is reported is not masked');
like($log, qr/connection authorized: user=CREATE USER x PASSWORD\*{13} database=utf8_db/,
	'the record after it is masked');
like($log, qr/disconnection: .*user=CREATE USER x PASSWORD\*{13} database=utf8_db/,
	'the disconnection, outside any transaction, is masked');
$log = $connect->('emspace', 'right', 'utf8_db', '');
like($log, qr/disconnection: .*user=CREATE.{3}USER x PASSWORD\*{15} database=utf8_db/,
	'the disconnection, its collation not looked up yet, is masked as under any collation');

# A database that does not exist: the error comes after the authentication,
# before the session has a database.
$offset = -s $node->logfile;
$node->psql('ALTER ROLE r PASSWORD no-such-db', 'SELECT 1');
$node->wait_for_log(qr/FATAL: /, $offset);
$log = log_since($node, $offset);
like($log, qr/FATAL:  database "ALTER ROLE r PASSWORD\*+" does not exist\n/,
	'an error before the session has a database is masked');
unlike($log, qr/no-such-db/, 'no secret is logged');

## A record written while a cancel or termination request is pending

# The expression engine services pending interrupts itself; the request
# must wait until the record is written, masked.  In the cold cases the
# record is the first of its session that runs the expressions; in the warm
# ones an earlier record has run them.
my $warm = q{DO $$BEGIN RAISE LOG 'CREATE ROLE r PASSWORD ''warm'''; END$$;};
for my $case (
	[ 'cancel', 'cold', '', qr/ERROR:  canceling statement due to user request/ ],
	[ 'cancel', 'warm', $warm, qr/ERROR:  canceling statement due to user request/ ],
	[ 'terminate', 'cold', '', qr/FATAL:  terminating connection due to administrator command/ ],
	[ 'terminate', 'warm', $warm, qr/FATAL:  terminating connection due to administrator command/ ])
{
	my ($request, $cache, $before, $outcome) = @$case;
	my $label = "$request-$cache";
	$offset = -s $node->logfile;
	($ret, $out, $err) = $node->psql('utf8_db', qq{
$before
SELECT hushlet_test_emit_interrupted('CREATE ROLE r PASSWORD ''$label''', '$request');
});
	$node->wait_for_log(qr/disconnection: /, $offset);
	$log = log_since($node, $offset);
	like($log, $outcome, "$label: the request is served after the record");
	my $run = length(" '$label'");
	like($log, qr/LOG:  CREATE ROLE r PASSWORD\*{$run}\n/, "$label: the record is written, masked");
	like($log, qr/STATEMENT:  SELECT hushlet_test_emit_interrupted\('CREATE ROLE r PASSWORD\*+', '$request'\);\n/,
		"$label: so is its statement");
	unlike($log, qr/$label'/, "$label: no secret is logged");
}

## Parallel workers

# A worker runs part of its leader's statement and logs its own records
# with that statement, though no client authenticated in it.  Here every
# row is read by a worker: the worker's error and the record of a function
# run in the worker carry the statement text.
$node->safe_psql('postgres', q{
CREATE EXTENSION pgcrypto;
CREATE TABLE sealed AS SELECT pgp_sym_encrypt('row ' || g, 'right-key') AS c
  FROM generate_series(1, 100) g;
CREATE FUNCTION log_row(c bytea) RETURNS int PARALLEL SAFE LANGUAGE plpgsql
  AS $$BEGIN RAISE LOG 'CREATE ROLE r PASSWORD ''in-worker-message'''; RETURN 1; END$$;
});
my $in_workers = q{
SET debug_parallel_query = on;
SET parallel_leader_participation = off;
};
$offset = -s $node->logfile;
($ret, $out, $err) = $node->psql('postgres', qq{$in_workers
SELECT pgp_sym_decrypt(c, 'in-worker-key') FROM sealed;
});
like($err, qr/Wrong key or corrupt data\nCONTEXT:  parallel worker/,
	'the decryption failed in a parallel worker');
($ret, $out, $err) = $node->psql('postgres', qq{$in_workers
SELECT count(log_row(c)) FROM sealed WHERE pgp_sym_decrypt(c, 'right-key') <> '';
});
is($out, '100', 'the function ran in a worker for every row');
$log = log_since($node, $offset);
like($log, qr/\[(\d+)\] ERROR:  Wrong key or corrupt data\n[^\n]*\[\1\] STATEMENT:  SELECT pgp_sym_decrypt\(\*+\) FROM sealed;/,
	"the worker's own error is logged with its statement masked");
like($log, qr/LOG:  CREATE ROLE r PASSWORD\*{20}\n/,
	"a record raised in the worker is masked");
unlike($log, qr/in-worker-|right-key/, 'no secret is logged by a worker');

## The server stayed up throughout

is($node->safe_psql('postgres', 'SELECT pg_postmaster_start_time()'),
	$start_time, 'the server never restarted');
unlike(slurp_file($node->logfile), qr/terminated by signal|was terminated|PANIC/,
	'no process crashed');

$node->stop;
done_testing();
