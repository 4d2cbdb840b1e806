# The emit-log hook raises nothing, whatever a session's schemas hold and
# however little memory is left: an error raised while a record is written
# loses that record and fails a statement that may already have committed.
#
# The database's collation is looked up by the name in datcollate, in
# pg_catalog only: a role that owns a schema on its search_path may create a
# collation of that name there, nondeterministic, under which the server's
# regular expressions refuse to run.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use HushletTest;

requires_companion();

my $node = hushlet_node('never_raises', <<EOC, extra => [ '--locale=C.UTF-8', '--encoding=UTF8' ]);
log_statement = all
log_min_duration_statement = 0
EOC

# The datcollate "C.UTF-8" names no collation of pg_catalog, "C.utf8" one.
is($node->safe_psql('postgres',
	q{SELECT string_agg(collname, ' ' ORDER BY collname) FROM pg_collation
	  WHERE collname IN ('C.utf8', 'C.UTF-8') AND collnamespace = 'pg_catalog'::regnamespace}),
	'C.utf8', 'pg_catalog has C.utf8, not C.UTF-8');
$node->safe_psql('postgres', q{
CREATE EXTENSION pgcrypto;
CREATE ROLE mallory LOGIN;
CREATE ROLE app LOGIN;
CREATE DATABASE mallory_db;
CREATE DATABASE exact_db LOCALE 'C.utf8' TEMPLATE template0;
CREATE DATABASE shared_db;
});
for my $db (qw(mallory_db exact_db))
{
	$node->safe_psql($db, q{
CREATE EXTENSION pgcrypto;
CREATE SCHEMA mallory AUTHORIZATION mallory;
CREATE TABLE mallory.t (v bytea);
ALTER TABLE mallory.t OWNER TO mallory;
});
}
$node->safe_psql('shared_db', 'ALTER SCHEMA public OWNER TO mallory');

my $nondeterministic = q{(provider = icu, locale = 'und-u-ks-level2', deterministic = false)};
$node->safe_psql('mallory_db', qq{CREATE COLLATION "C.UTF-8" $nondeterministic}, extra_params => [ '-U', 'mallory' ]);
$node->safe_psql('exact_db', qq{CREATE COLLATION mallory."C.utf8" $nondeterministic}, extra_params => [ '-U', 'mallory' ]);
$node->safe_psql('shared_db', qq{CREATE COLLATION public."C.UTF-8" $nondeterministic}, extra_params => [ '-U', 'mallory' ]);

# Runs the text as the user in the database (a session of its own); the
# psql status, its stderr and what the log got meanwhile.
sub run_as
{
	my ($db, $user, $sql) = @_;
	my $offset = -s $node->logfile;
	my ($ret, $out, $err) = $node->psql($db, $sql, extra_params => [ '-U', $user ]);
	return ($ret, $err, log_since($node, $offset));
}

my ($ret, $err, $log) = run_as('mallory_db', 'mallory',
	q{SELECT pgp_sym_encrypt('nr-own-data', 'nr-own-key')});
is($ret, 0, 'own schema first: a credential statement runs') or diag $err;
like($log, qr/LOG:  statement: SELECT pgp_sym_encrypt\(\*{27}\)\n/, 'own schema first: its statement record, masked');
like($log, qr/LOG:  duration: [\d.]+ ms\n/, 'own schema first: its duration record');
unlike($log, qr/nr-own/, 'own schema first: no secret logged');

$node->safe_psql('postgres', q{ALTER ROLE mallory SET log_statement = 'none'});
($ret, $err, $log) = run_as('mallory_db', 'mallory',
	q{INSERT INTO mallory.t VALUES (pgp_sym_encrypt('nr-dur-data', 'nr-dur-key'))});
is($ret, 0, 'duration logging alone: the INSERT is reported as done') or diag $err;
is($node->safe_psql('mallory_db', 'SELECT count(*) FROM mallory.t'), '1', 'and it is committed');
like($log, qr/LOG:  duration: [\d.]+ ms  statement: INSERT INTO mallory.t VALUES \(pgp_sym_encrypt\(\*{27}\)\)\n/,
	'duration logging alone: its record, masked');
unlike($log, qr/nr-dur/, 'duration logging alone: no secret logged');
$node->safe_psql('postgres', q{ALTER ROLE mallory RESET log_statement});

{
	local $ENV{PGOPTIONS} = '-c search_path=mallory,pg_catalog,public';
	($ret, $err, $log) = run_as('exact_db', 'mallory',
		q{SELECT pgp_sym_encrypt('nr-path-data', 'nr-path-key')});
}
is($ret, 0, 'its schema ahead of pg_catalog: a credential statement runs') or diag $err;
like($log, qr/LOG:  statement: SELECT pgp_sym_encrypt\(\*{29}\)\n/, 'its schema ahead of pg_catalog: its record, masked');
unlike($log, qr/nr-path/, 'its schema ahead of pg_catalog: no secret logged');

($ret, $err, $log) = run_as('shared_db', $node->safe_psql('postgres', 'SELECT current_user'),
	q{ALTER ROLE app PASSWORD 'nr-superuser-secret'});
is($ret, 0, q{a superuser's ALTER ROLE where the role owns public: runs}) or diag $err;
like($log, qr/LOG:  statement: ALTER ROLE app PASSWORD\*{22}\n/, 'its record, masked');
unlike($log, qr/nr-superuser/, 'no secret logged');

## A cold expression cache under a memory limit

# Forty other expressions push the classification's out of the server's
# cache of compiled expressions (it keeps 32); then a record is written
# while malloc can give no more memory.  Nothing is compiled inside the
# hook: the record is masked and written, and the session goes on.
my $superuser = $node->safe_psql('postgres', 'SELECT current_user');
for my $case ([ 'password', q{ALTER ROLE app PASSWORD 'nr-cold-password'}, qr/ALTER ROLE app PASSWORD\*{19}/ ],
	[ 'key', q{SELECT pgp_sym_decrypt(v, 'nr-cold-key') FROM t}, qr/SELECT pgp_sym_decrypt\(\*{16}\) FROM t/ ])
{
	my ($what, $message, $masked) = @$case;
	(my $quoted = $message) =~ s/'/''/g;
	($ret, $err, $log) = run_as('postgres', $superuser, qq{
SET log_statement = none;
SET log_min_duration_statement = -1;
SELECT count(*) FROM generate_series(1, 40) g WHERE 'x' ~ ('^y' || g);
SELECT hushlet_test_emit_starved('$quoted');
SELECT 'still running';
});
	is($ret, 0, "$what: the record raises nothing") or diag $err;
	like($log, qr/LOG:  (?:$masked|\*{${\length($message)}})\n/, "$what: the record is written, masked");
	unlike($log, qr/nr-cold/, "$what: no secret logged");
}

$node->stop;
done_testing();
